/*
 * Runs tcpdump in the lab's client namespace and returns from Start once its output says that it
 * listens, so traffic sent afterwards is captured. Stop ends the process before parsing the file,
 * which would otherwise still be growing.
 */
#include "testing/lab/capture.h"

#include <signal.h>

#include <chrono>

#include <fmt/format.h>

namespace testing::lab {

base::Result<std::unique_ptr<Capture>> Capture::Start(const Lab& lab, const std::string& link,
                                                      const std::string& name) {
  std::unique_ptr<Capture> c(new Capture());
  c->path_ = lab.state() + "/" + name + ".pcap";
  auto tcpdump =
      lab.StartClient({"tcpdump", "-i", link, "-n", "--immediate-mode", "-U", "-s", "0", "-Z", "root", "-w", c->path_},
                      lab.state() + "/" + name + ".tcpdump.out");
  if (!tcpdump) return base::Fail(tcpdump.error());
  c->tcpdump_ = std::move(*tcpdump);
  // On failure the half-made Capture is dropped, and the Background destructor kills tcpdump.
  if (!c->tcpdump_->WaitForOutput("listening on", std::chrono::seconds(10))) {
    return base::Fail(base::Errorf("tcpdump on {}: {}", link, c->tcpdump_->Output()));
  }
  return c;
}

base::Result<std::vector<Frame>> Capture::Stop() {
  tcpdump_->Stop(SIGINT);
  return ReadPcap(path_);
}

}  // namespace testing::lab
