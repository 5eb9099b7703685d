// Completion scripts for the shells. Each one hands the words of the command line to the hidden
// "__complete" command, which answers from the command tree (and, for gateway and setting ids,
// from the daemon within 2 seconds): one candidate per line, optionally followed by a tab and a
// description, then ":<directive>" (1: offer nothing; 4: no file names; 0: file names when
// there is no candidate).
#include "cmd/cli/tree.h"

namespace cmd::cli {

namespace {

constexpr std::string_view kBash = R"(# bash completion for skyfarrow
_skyfarrow_complete() {
    local out directive line
    local -a lines
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return
    mapfile -t lines <<< "$out"
    directive=${lines[-1]#:}
    unset 'lines[-1]'
    COMPREPLY=()
    for line in "${lines[@]}"; do
        [ -n "$line" ] && COMPREPLY+=("${line%%$'\t'*}")
    done
    if [ ${#COMPREPLY[@]} -eq 0 ] && [ "$directive" = 0 ]; then
        compopt -o default 2>/dev/null
    fi
}
complete -o nosort -F _skyfarrow_complete skyfarrow 2>/dev/null || complete -F _skyfarrow_complete skyfarrow
)";

constexpr std::string_view kZsh = R"(#compdef skyfarrow
# zsh completion for skyfarrow
_skyfarrow() {
    local out directive line
    local -a lines completions
    out=$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    lines[-1]=()
    for line in $lines; do
        line=${line//:/\\:}
        completions+=("${line/$'\t'/:}")
    done
    if (( ${#completions} )); then
        _describe 'skyfarrow' completions
    elif [[ $directive == 0 ]]; then
        _files
    fi
}
if [ "$funcstack[1]" = "_skyfarrow" ]; then
    _skyfarrow "$@"
else
    compdef _skyfarrow skyfarrow
fi
)";

constexpr std::string_view kFish = R"(# fish completion for skyfarrow
function __skyfarrow_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l out (skyfarrow __complete $args (commandline -ct) 2>/dev/null)
    or return
    set -e out[-1]
    for line in $out
        echo $line
    end
end
complete -c skyfarrow -f -a '(__skyfarrow_complete)'
)";

}  // namespace

std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") return std::string(kBash);
  if (shell == "zsh") return std::string(kZsh);
  if (shell == "fish") return std::string(kFish);
  return "";
}

}  // namespace cmd::cli
