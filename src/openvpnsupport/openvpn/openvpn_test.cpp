/*
 * Pins down the exact text RenderConfig produces and how a Launcher runs a program with it. The
 * Template tests work on a Config alone and start no process: they compare golden files, optional
 * rows, refused values and freed memory. The Launcher tests go further: WriteProgram puts a small
 * shell script in a temporary directory, DriverLauncher's settings are launched against it, and
 * the returned Instance is observed through its pipes, its exit result and the configuration file
 * on disk.
 */
#include "openvpnsupport/openvpn/openvpn.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "openvpnsupport/management/lines.h"
#include "base/secret.h"
#include "testing/heapwatch/heapwatch.h"
#include "testing/tempdir/temp_dir.h"

namespace openvpnsupport::openvpn {
namespace {

namespace fs = std::filesystem;

// Has no line break at its end: the template adds the one before "</ca>", so a certificate that
// brings its own leaves an empty line, as a case in ConditionalRows shows.
const char* kCA = "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----";
const char* kKey =
    "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n"
    "00112233445566778899aabbccddeeff\n-----END OpenVPN Static key V1-----";

// A failed read gives "", so a missing golden file shows up as a text mismatch instead of a
// separate error.
std::string ReadFile(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// The common starting point, with a value for each setting except DNS servers and environment.
// Tests chain a further With call to replace one value, as a later call overrides the earlier one.
Launcher DriverLauncher(const std::string& program, const Protocol& proto) {
  return NewLauncher(program)
      .WithDevice("ovpn0")
      .WithProto(proto)
      .WithRemote("198.51.100.7")
      .WithIproute("/usr/libexec/skyfarrow/skyfarrow-ip")
      .WithCertificatePEM(kCA)
      .WithManagementSocket("/run/skyfarrow/.openvpn/openvpn.sock")
      .WithTLSAuthKey(kKey);
}

using testing::tempdir::TempDir;

TEST(Template, GoldenFilesForUDPAndTCP) {
  const char* src = std::getenv("SF_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path dir = fs::path(src) / "src/openvpnsupport/openvpn/testdata";
  for (const auto& proto : {kUDP, kTCP}) {
    Config c = DriverLauncher("/bin/true", proto).Values();
    // Launcher keeps the key in a member of its own, outside the Config that Values returns, so a
    // test that renders directly has to put it in.
    c.TLSAuth = kKey;
    auto text = RenderConfig(c);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, ReadFile(dir / (proto + ".ovpn"))) << proto;
  }
}

// The tls-auth key leaves no copy in freed memory: neither the configuration text while it grows
// (key lengths vary where the buffer has to grow) nor a launcher that goes away.
TEST(Template, TLSAuthKeyLeavesNoCopyInFreedMemory) {
  // The fixed parts of the key take 49 bytes, so these fillers give lengths of 49, 58, 79, 126 and
  // 209. Different lengths make the growing text reallocate at different points, and each
  // reallocation frees a buffer that may already hold the key.
  for (size_t extra : {0u, 9u, 30u, 77u, 160u}) {
    const std::string key = "-----BEGIN OpenVPN Static key V1-----\nc0ffee" + std::string(extra, 'e') + "5eed\n";
    SCOPED_TRACE(key.size());
    testing::heapwatch::Watch watch(key);
    {
      Config c = DriverLauncher("/bin/true", kUDP).Values();
      c.TLSAuth = key;
      auto text = RenderConfig(c);
      ASSERT_TRUE(text.has_value()) << text.error().Text();
      // The text and c.TLSAuth belong to the test, so it wipes them before the scope frees them;
      // otherwise they would be found as well and hide whether RenderConfig cleans up its own
      // buffers.
      base::WipeString(*text);
      base::WipeString(c.TLSAuth);
    }
    { Launcher l = DriverLauncher("/bin/true", kUDP).WithTLSAuthKey(key); }
    EXPECT_EQ(watch.Found(), 0u) << "a freed buffer still held the key";
  }
}

TEST(Template, ConditionalRows) {
  // With only a server address set, each optional row is off, so a case shows the effect of the
  // one value it changes. The port follows the protocol: 1194 for "udp", 8443 for "tcp" and also
  // for an empty protocol, which writes no "proto" row.
  Config base;
  base.Remote = "vpn.example.com";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"empty proto",
       [](Config&) {},
       {"remote vpn.example.com 8443\n", "dev tun\n"},
       {"proto ", "explicit-exit-notify", "dev-type", "management-hold", "<ca>", "<tls-auth>", "pull-filter"}},
      {"udp",
       [](Config& c) { c.Proto = "udp"; },
       {"proto udp\n", "remote vpn.example.com 1194\n", "explicit-exit-notify\n"},
       {}},
      {"tcp",
       [](Config& c) { c.Proto = "tcp"; },
       {"proto tcp\n", "remote vpn.example.com 8443\n"},
       {"explicit-exit-notify"}},
      {"device", [](Config& c) { c.Device = "tun7"; }, {"dev tun7\ndev-type tun\n"}, {"dev tun\n"}},
      {"dns",
       [](Config& c) {
         // One address of each family. The expected text runs from "fast-io" to "cipher" without a
         // gap, so it fixes the order and place of the whole block: the filter that drops pushed
         // DHCP options comes first, then the local ones.
         c.DNSAddresses = {"10.0.0.53", "fd00::53"};
       },
       {"fast-io\npull-filter ignore \"dhcp-option\"\ndhcp-option DNS 10.0.0.53\ndhcp-option DNS fd00::53\n"
        "dhcp-option DOMAIN-ROUTE .\nscript-security 2\nup /etc/openvpn/update-resolv-conf\n"
        "down /etc/openvpn/update-resolv-conf\ncipher"},
       {}},
      {"management",
       [](Config& c) { c.ManagementEnabled = true; },
       {"management-hold\nmanagement-query-passwords\nmanagement-up-down\ncipher AES-256-CBC\n"},
       {}},
      {"no certificate still has key direction", [](Config&) {}, {"auth SHA512\nkey-direction 1\n"}, {"<ca>"}},
      {"certificate ending in a newline leaves an empty line",
       [](Config& c) { c.Certificate = "PEM\n"; },
       {"<ca>\nPEM\n\n</ca>\nkey-direction 1\n"},
       {}},
  };
  for (const auto& c : cases) {
    Config cfg = base;
    c.change(cfg);
    auto text = RenderConfig(cfg);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().Text();
    EXPECT_TRUE(text->starts_with("client\n")) << c.name;
    EXPECT_TRUE(text->ends_with("\n")) << c.name;
    // Plain substring searches, which is why many entries end in a line break: "dev tun\n" does
    // not match "dev tun7\n", while "dev tun" would.
    for (const auto& p : c.present) EXPECT_NE(text->find(p), std::string::npos) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_EQ(text->find(a), std::string::npos) << c.name << ": " << a;
  }
}

TEST(Template, OutsideTextCannotAddADirective) {
  // The errors quote the refused value with its line break written as a backslash and "n", so the
  // message stays on one line. The long device name has 16 characters, one more than a Linux
  // interface name can hold.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"remote with a line break", [](Config& c) { c.Remote = "vpn.example.com\nup /bin/evil"; },
       "invalid server address \"vpn.example.com\\nup /bin/evil\""},
      {"remote with a blank", [](Config& c) { c.Remote = "1.2.3.4 80"; }, "invalid server address \"1.2.3.4 80\""},
      {"empty remote", [](Config& c) { c.Remote = ""; }, "invalid server address \"\""},
      {"remote label starting with a dash", [](Config& c) { c.Remote = "-x.example.com"; },
       "invalid server address \"-x.example.com\""},
      {"remote with a zone", [](Config& c) { c.Remote = "fe80::1%eth0"; }, "invalid server address \"fe80::1%eth0\""},
      {"unknown proto", [](Config& c) { c.Proto = "udp\nscript-security 3"; },
       "invalid protocol \"udp\\nscript-security 3\""},
      {"device with a line break", [](Config& c) { c.Device = "tun\nup x"; }, "invalid device name \"tun\\nup x\""},
      {"device too long", [](Config& c) { c.Device = "abcdefghijklmnop"; }, "invalid device name \"abcdefghijklmnop\""},
      {"dns not an address", [](Config& c) { c.DNSAddresses = {"1.1.1.1\nup x"}; },
       "invalid DNS server address \"1.1.1.1\\nup x\""},
      {"certificate closing its block", [](Config& c) { c.Certificate = "PEM\n</ca>\nup /bin/evil\n<ca>\nPEM"; },
       "certificate contains \"</ca>\""},
      {"key closing its block", [](Config& c) { c.TLSAuth = "k\n</tls-auth>\nup x"; },
       "tls-auth key contains \"</tls-auth>\""},
  };
  for (const auto& c : cases) {
    Config cfg;
    // Valid by itself, so a refusal comes from the value the case changes.
    cfg.Remote = "vpn.example.com";
    c.change(cfg);
    auto text = RenderConfig(cfg);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().Text(), c.want) << c.name;
  }
  for (const char* ok : {"198.51.100.7", "2001:db8::7", "vpn-1.example.com", "localhost"}) {
    Config cfg;
    cfg.Remote = ok;
    EXPECT_TRUE(RenderConfig(cfg).has_value()) << ok;
  }
}

TEST(Launcher, BuildersAddArgumentsInOrder) {
  auto l = DriverLauncher("/bin/true", kUDP);
  // Only the iproute and management builders add arguments; device, protocol, address and
  // certificate go into the Config and reach the program through the file.
  EXPECT_EQ(l.Args(),
            (std::vector<std::string>{"--suppress-timestamps", "--iproute", "/usr/libexec/skyfarrow/skyfarrow-ip",
                                      "--management", "/run/skyfarrow/.openvpn/openvpn.sock", "unix"}));
  EXPECT_TRUE(l.Values().ManagementEnabled);
  EXPECT_EQ(NewLauncher("/x").Args(), std::vector<std::string>{"--suppress-timestamps"});
  // A copy: the original is unchanged.
  auto base = NewLauncher("/x");
  (void)base.WithDevice("ovpn0");
  EXPECT_EQ(base.Values().Device, "");
}

// A stand-in program: prints its arguments, copies its input to its error output and exits 3.
std::string WriteProgram(const TempDir& dir, const std::string& body) {
  auto p = fs::path(dir.path()) / "fake-openvpn";
  // The temporary stream closes at the end of this statement. The script is then complete on disk
  // and no longer open for writing, a state in which Linux can refuse to execute it (ETXTBSY).
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(Launcher, LaunchWritesConfigAndConnectsPipes) {
  TempDir dir;
  auto program = WriteProgram(dir, "echo \"$@\"; cat >&2; exit 3");
  auto config = (fs::path(dir.path()) / ".config.ovpn").string();
  ::umask(022);
  auto inst = DriverLauncher(program, kTCP).Launch(base::Background(), config);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();

  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // Under the umask 022 set above, creating the file with 0660 would leave 0640, so this holds
  // only if Launch sets the mode apart from creation.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_NE(ReadFile(config).find("<tls-auth>\n#\n# 2048 bit"), std::string::npos);

  ASSERT_TRUE(base::WriteAll(inst->Stdin(), "from stdin\n").has_value());
  management::LineReader out(inst->Stdout()), err(inst->Stderr());
  std::string line;
  ASSERT_EQ(out.Next(&line), management::LineReader::Status::kLine);
  EXPECT_EQ(line,
            "--suppress-timestamps --iproute /usr/libexec/skyfarrow/skyfarrow-ip --management "
            "/run/skyfarrow/.openvpn/openvpn.sock unix --config " +
                config);
  ASSERT_TRUE(inst->Close().has_value());  // closes stdin, so cat ends
  // Has to follow Close: while the stdin pipe is open, cat keeps waiting for input and Wait would
  // block. The status is the script's own "exit 3", whatever becomes of cat once its output pipe
  // is closed.
  auto w = inst->Wait();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "exit status 3");
  EXPECT_FALSE(fs::exists(config));
  // The first Close already removed the file, so a second one reports the failed removal rather
  // than passing silently.
  auto again = inst->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Text().starts_with("failed to remove temp config: ")) << again.error().Text();
}

TEST(Launcher, ExistingConfigIsReplacedAndKeepsItsMode) {
  TempDir dir;
  auto config = (fs::path(dir.path()) / ".config.ovpn").string();
  std::ofstream(config) << std::string(10000, 'x');
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  auto inst = DriverLauncher(WriteProgram(dir, "exit 0"), kUDP).Launch(base::Background(), config);
  ASSERT_TRUE(inst.has_value());
  EXPECT_TRUE(inst->Wait().has_value());
  EXPECT_TRUE(ReadFile(config).starts_with("client\n"));
  // Looks for six "x" in a row, since a single one occurs in ordinary directives such as
  // "explicit-exit-notify". A match would mean that the old 10000 bytes were overwritten from the
  // start but not cut off.
  EXPECT_EQ(ReadFile(config).find('x' + std::string(5, 'x')), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Launcher, ContextEndKillsTheProcessAndSignalsReachIt) {
  TempDir dir;
  // "exec" makes cat take over the shell's process, so the signal hits the process that Wait
  // reports on. cat blocks on its open stdin and does not end by itself.
  auto program = WriteProgram(dir, "exec cat");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto killed = DriverLauncher(program, kUDP).Launch(ctx, (fs::path(dir.path()) / "a.ovpn").string());
  ASSERT_TRUE(killed.has_value());
  cancel();
  auto w = killed->Wait();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "signal: killed");

  // Needs a context of its own, because ctx has already ended. Here the process must die from the
  // SIGINT alone.
  auto interrupted =
      DriverLauncher(program, kUDP).Launch(base::Background(), (fs::path(dir.path()) / "b.ovpn").string());
  ASSERT_TRUE(interrupted.has_value());
  ASSERT_TRUE(interrupted->Signal(SIGINT).has_value());
  auto wi = interrupted->Wait();
  ASSERT_FALSE(wi.has_value());
  EXPECT_EQ(wi.error().Text(), "signal: interrupt");

  // A context that has ended before the call makes Launch fail with ErrCanceled; no Instance comes
  // back to wait for.
  auto done = DriverLauncher(program, kUDP).Launch(ctx, (fs::path(dir.path()) / "c.ovpn").string());
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(base::Is(done.error(), base::ErrCanceled));
}

TEST(Launcher, ErrorsComeBackWithoutAnInstance) {
  TempDir dir;
  // The parent directories do not exist, so writing the configuration fails before any program is
  // started.
  auto bad_path =
      DriverLauncher("/bin/true", kUDP).Launch(base::Background(), (fs::path(dir.path()) / "no/such/dir").string());
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(base::ErrnoOf(bad_path.error()), ENOENT);

  // Here the configuration path is usable and the program is what is missing. The failed start
  // must come back from Launch itself with its errno, not later from Wait as an exit status.
  auto no_program = DriverLauncher((fs::path(dir.path()) / "missing").string(), kUDP)
                        .Launch(base::Background(), (fs::path(dir.path()) / "x.ovpn").string());
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(base::ErrnoOf(no_program.error()), ENOENT);

  auto bad_remote = DriverLauncher("/bin/true", kUDP)
                        .WithRemote("a\nb")
                        .Launch(base::Background(), (fs::path(dir.path()) / "y.ovpn").string());
  ASSERT_FALSE(bad_remote.has_value());
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "y.ovpn"));  // nothing written for a refused value
}

}  // namespace
}  // namespace openvpnsupport::openvpn
