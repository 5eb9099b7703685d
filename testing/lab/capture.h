// tcpdump on a link of a lab's client namespace, to a pcap file in the lab's state directory:
// what crossed the link during a test, read back as frames (pcap.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/lab/lab.h"
#include "testing/lab/pcap.h"

namespace testing::lab {

class Capture {
 public:
  // Starts tcpdump on the link (which must exist) and waits until it listens; the file is
  // <state>/<name>.pcap.
  static base::Result<std::unique_ptr<Capture>> Start(const Lab& lab, const std::string& link, const std::string& name);
  // Ends the capture (tcpdump writes out what it holds on SIGINT) and reads it.
  base::Result<std::vector<Frame>> Stop();

 private:
  Capture() = default;
  std::string path_;
  std::unique_ptr<Background> tcpdump_;
};

}  // namespace testing::lab
