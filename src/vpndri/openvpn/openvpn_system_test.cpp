// End to end: a real OpenVPN server (Debian's openvpn) in a gateway namespace with a PKI and a
// tls-auth key made here; the driver brings "openvpn_udp" and "openvpn_tcp" up through
// skyfarrow-openvpn in a client namespace, whose ip commands reach the link, address and route
// operations through the real skyfarrow-ip and a test IPRoute server.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/process.h"
#include "ipc/iproute.pb.h"
#include "openvpnsupport/iproute/iproute.h"
#include "openvpnsupport/management/lines.h"
#include "testing/logcapture/capture.h"
#include "testing/netns/netns.h"
#include "testing/stubdaemon/stub_daemon.h"
#include "vpndri/openvpn/openvpn.h"

namespace vpndri::openvpn {
namespace {

namespace fsys = std::filesystem;
using testing::netns::Netns;
using testing::stubdaemon::Reply;
using testing::stubdaemon::StubDaemon;

// A file that can't be read gives an empty string instead of an error. ProcessesUsingRunDir relies
// on this, since a process can end between the listing of /proc and the read of its cmdline.
std::string ReadFile(const fsys::path& p) { return base::ReadFile(p).value_or(""); }

// The stream is a temporary, so the text is flushed and the file closed at the end of its
// statement. The mode is set after that, which matters for the scripts: Linux refuses to execute a
// file that is still open for writing.
void WriteFile(const fsys::path& p, const std::string& text,
               fsys::perms perms = fsys::perms::owner_read | fsys::perms::owner_write) {
  std::ofstream(p) << text;
  fsys::permissions(p, perms);
}

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A program running in the background (the OpenVPN servers), stopped with the object.
class Background {
 public:
  Background() = default;
  // StartServer moves the object into servers_ after Drain has begun. That works because the
  // thread holds only the descriptor's number and no pointer to the object. Declaring this
  // constructor also rules out copies, so one object at a time owns the process.
  Background(Background&& o) noexcept
      : child_(std::move(o.child_)), out_(std::move(o.out_)), drain_(std::move(o.drain_)) {}
  // The order matters: the signal makes the program end, Wait reaps it, and the drain thread then
  // reads end of file and can be joined. Joining before the signal would wait on a server that
  // keeps running.
  ~Background() {
    if (child_.Valid()) {
      base::IgnoreError(child_.Signal(SIGTERM), "the server may have ended on its own");
      base::IgnoreError(child_.Wait(), "the test is over");
    }
    // The program has ended, so its output ends too; only then is the descriptor closed.
    if (drain_.joinable()) drain_.join();
  }
  // Standard error is joined to standard output, so a single reader sees startup messages and
  // failures alike, and no second pipe can fill up. The program is looked up in PATH, which lets
  // callers pass plain names such as "ip".
  static base::Result<Background> Start(const std::vector<std::string>& argv) {
    auto child = base::Launch(
        argv[0],
        {.args = {argv.begin() + 1, argv.end()}, .search_path = true, .stdout_pipe = true, .stderr_to_stdout = true});
    if (!child) return base::Fail(base::ErrnoError(base::ErrnoOf(child.error()), "spawn " + argv[0]));
    Background b;
    // The output end is taken out before the child is moved, because afterwards child would be a
    // moved-from object.
    b.out_ = std::move(child->Stdout());
    b.child_ = std::move(*child);
    return b;
  }
  // Reads output lines until one contains text; false when the output ends first.
  bool WaitForLine(const std::string& text, std::string* seen) {
    // The reader lives only for this call. Bytes it may have read past the matching line go with
    // it, which does no harm as Drain throws the later output away too. Call this before Drain, or
    // the two would compete for the same lines.
    openvpnsupport::management::LineReader reader(out_.Get());
    std::string line;
    while (reader.Next(&line) != openvpnsupport::management::LineReader::Status::kEnd) {
      *seen += line + "\n";
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Keeps reading the output so the server never blocks on a full pipe.
  void Drain() {
    // The descriptor's number is captured by value so that the object can move while the thread
    // runs. The loop ends at end of file or on a read error.
    drain_ = std::thread([fd = out_.Get()] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {}
    });
  }

 private:
  base::Child child_;
  base::UniqueFd out_;
  std::thread drain_;
};

// Each test gets two network namespaces joined by a veth pair: the gateway one holds both OpenVPN
// servers, the client one holds the driver's OpenVPN and every link, address and route change. The
// host's own network configuration stays out of it.
class OpenVPNEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup keeps its build in its cache rather than install it where the package would.
    program_ = Env("SF_OPENVPN_PROGRAM", "/var/cache/skyfarrow/openvpn/skyfarrow-openvpn");
    // A skip here leaves the test body out, but TearDown still runs. It then finds dir_ empty and
    // the optionals unset, and has to cope with both.
    if (!fsys::exists(program_)) GTEST_SKIP() << program_ << " is missing (scripts/setup builds it)";
    std::string tmpl = (fsys::temp_directory_path() / "sf-ovpn-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Keys and certificates come first because the server configurations name them, and a server
    // reads them as it starts.
    MakePKI();

    auto gw = Netns::Create("ovpngw");
    ASSERT_TRUE(gw.has_value()) << gw.error().Text();
    gw_.emplace(std::move(*gw));
    auto client = Netns::Create("ovpncl");
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_.emplace(std::move(*client));
    ASSERT_TRUE(testing::netns::AddVethPair(*client_, "veth0", *gw_, "veth0").has_value());
    ASSERT_TRUE(testing::netns::AddAddress(*client_, "veth0", "10.99.0.2/24").has_value());
    ASSERT_TRUE(testing::netns::AddAddress(*gw_, "veth0", "10.99.0.1/24").has_value());

    // Both servers run at the same time in one namespace, so each has its own subnet and tunnel
    // device. The connect request carries no port, so these ports have to be the ones the driver
    // uses.
    StartServer("udp", "1194", "10.8.0.0", "tun0");
    StartServer("tcp-server", "8443", "10.9.0.0", "tun1");

    auto d = StubDaemon::Start();
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    daemon_ = std::move(*d);
    ServeIPRoute();

    // OpenVPN runs its ip command with its own environment only, so the helper is reached
    // through a wrapper that names the test's socket.
    std::string helper = Env("SF_BINARY_DIR", "") + "/cmd/iproute/skyfarrow-ip";
    ASSERT_TRUE(fsys::exists(helper)) << helper;
    // The wrapper must be executable, hence owner_all. "$@" in quotes passes every argument on
    // unchanged, and exec replaces the shell, so the caller gets the helper's own exit status.
    WriteFile(dir_ / "skyfarrow-ip",
              "#!/bin/sh\nSKYFARROW_SOCKET=" + daemon_->socket_path() + " exec " + helper + " \"$@\"\n",
              fsys::perms::owner_all);

    // The CA and tls-auth files are relative because the driver reads them through the view rooted
    // at dir_, while the program, run directory and helper are absolute paths. Nothing here
    // creates the run directory, so its mode in the test is the driver's doing.
    settings_.program = program_;
    settings_.run_dir = (dir_ / "run/.openvpn").string();
    settings_.ca_file = "ca.crt";
    settings_.tls_auth_file = "ta.key";
    settings_.iproute_helper = (dir_ / "skyfarrow-ip").string();
    RegisterDrivers(registry_, settings_, fs::DirFS(dir_.string()));
  }

  // Servers stop first, while their namespace still exists. The daemon goes before client_,
  // because its handlers dereference client_ on each call. The directory goes last, since the
  // servers' files and the wrapper lie in it.
  void TearDown() override {
    servers_.clear();
    daemon_.reset();
    client_.reset();
    gw_.reset();
    if (!dir_.empty()) fsys::remove_all(dir_);
  }

  // Commands run inside dir_, so the relative file names in MakePKI land there and vanish with it
  // in TearDown. Going through sh is what makes the redirections work.
  void Sh(const std::string& cmd) {
    auto r = testing::netns::Run({"sh", "-c", "cd " + dir_.string() + " && " + cmd});
    ASSERT_TRUE(r.has_value()) << cmd << ": " << r.error().Text();
  }

  // The steps build on each other: the CA signs the server's request, and only after that is
  // ca.crt rewritten. No client certificate is made, as the servers ask for a user name and
  // password alone.
  void MakePKI() {
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca "
       ">/dev/null 2>&1");
    // The doubled backslashes reach the shell as \n, which printf turns into line breaks. The
    // serverAuth usage marks the certificate as a server's, which OpenVPN clients can be set to
    // demand of their peer.
    Sh("printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n"
       "extendedKeyUsage=serverAuth\\n' > server.ext");
    Sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=server >/dev/null 2>&1");
    Sh("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
       "-extfile server.ext >/dev/null 2>&1");
    Sh("openvpn --genkey secret ta.key.full");
    // The deployment's form of the key: no final newline.
    std::string key = ReadFile(dir_ / "ta.key.full");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    // The servers keep reading ta.key.full while the driver gets this trimmed copy. The key is the
    // same, so a handshake succeeds only if the driver copes with the missing newline.
    WriteFile(dir_ / "ta.key", key);
    std::string ca = ReadFile(dir_ / "ca.crt");
    while (!ca.empty() && ca.back() == '\n') ca.pop_back();
    WriteFile(dir_ / "ca.crt", ca);
    // With via-file, OpenVPN passes the name of a file holding the user name on line one and the
    // password on line two, and exit status 0 accepts the login. The expected values contain
    // quotes, a space and a backslash, so wrong escaping on the management socket shows up as a
    // refused login.
    WriteFile(dir_ / "check-user.sh",
              "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = 'alice \"a\"' ] && [ \"$(sed -n 2p \"$1\")\" = 'p w\\d' ]\n",
              fsys::perms::owner_all);
  }

  void StartServer(const std::string& proto, const std::string& port, const std::string& net, const std::string& dev) {
    std::string conf = "dev " + dev + "\ndev-type tun\nproto " + proto + "\nport " + port + "\nlocal 10.99.0.1\n" +
                       "server " + net + " 255.255.255.0\ntopology subnet\n" + "ca " + (dir_ / "ca.crt").string() +
                       "\ncert " + (dir_ / "server.crt").string() + "\nkey " + (dir_ / "server.key").string() +
                       "\ndh none\ntls-auth " + (dir_ / "ta.key.full").string() + " 0\n" +
                       "data-ciphers AES-256-GCM:AES-256-CBC\nauth SHA512\nverify-client-cert none\n"
                       "username-as-common-name\nscript-security 2\nauth-user-pass-verify " +
                       (dir_ / "check-user.sh").string() + " via-file\ntmp-dir " + dir_.string() +
                       "\npush \"dhcp-option DNS 10.8.0.53\"\nverb 3\n";
    WriteFile(dir_ / (dev + ".conf"), conf);
    // "ip netns exec" replaces itself with the command, so the child held by Background is OpenVPN
    // itself and SIGTERM reaches it directly.
    auto b = Background::Start(
        {"ip", "netns", "exec", gw_->name(), "openvpn", "--config", (dir_ / (dev + ".conf")).string()});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    std::string seen;
    // Waiting for this line means the server accepts connections before any test connects. If it
    // never comes, the collected output explains why.
    ASSERT_TRUE(b->WaitForLine("Initialization Sequence Completed", &seen)) << seen;
    b->Drain();
    servers_.push_back(std::move(*b));
  }

  // The IPRoute service as the daemon offers it, performed in the client namespace.
  void ServeIPRoute() {
    namespace ipr = openvpnsupport::iproute;
    // RunIn wraps the operation's own result in another: the outer one fails when the operation
    // could not be run in the namespace, the inner one when it ran and failed. Both become an
    // error status, so skyfarrow-ip hears of either.
    auto run = [this](const std::function<base::Result<void>()>& op) -> Reply {
      auto r = client_->RunIn(op);
      if (!r) return Reply::Status(13, r.error().Text());
      if (!*r) return Reply::Status(13, r->error().Text());
      return Reply{.messages = {std::string()}};
    };
    daemon_->Handle("/IPRoute/LinkSet", [run](const testing::stubdaemon::Call& c) {
      auto req = c.As<LinkSetRequest>();
      return run([&] { return ipr::LinkSet(req.device(), req.activated(), req.mtu()); });
    });
    // Any action other than AddAddr is handled as a removal. The IPv4 removal passes on just the
    // device, whereas the IPv6 one also names the address.
    daemon_->Handle("/IPRoute/Addr", [run](const testing::stubdaemon::Call& c) {
      auto req = c.As<AddrRequest>();
      return run([&]() -> base::Result<void> {
        if (req.action() == AddAddr) {
          return req.is_ipv6() ? ipr::AddrAdd6(req.device(), req.cidr(), req.broadcast())
                               : ipr::AddrAdd(req.device(), req.cidr(), req.broadcast());
        }
        return req.is_ipv6() ? ipr::AddrDel6(req.device(), req.cidr()) : ipr::AddrDel(req.device());
      });
    });
    // As with addresses, whatever is not AddTable removes. A removal leaves out the gateway and
    // identifies the route by device, destination and metric.
    daemon_->Handle("/IPRoute/Table", [run](const testing::stubdaemon::Call& c) {
      auto req = c.As<TableRequest>();
      return run([&]() -> base::Result<void> {
        if (req.action() == AddTable) {
          return req.is_ipv6() ? ipr::TableAdd6(req.device(), req.dest_cidr(), req.via_cidr(), req.metric())
                               : ipr::TableAdd(req.device(), req.dest_cidr(), req.via_cidr(), req.metric());
        }
        return req.is_ipv6() ? ipr::TableDel6(req.device(), req.dest_cidr(), req.metric())
                             : ipr::TableDel(req.device(), req.dest_cidr(), req.metric());
      });
    });
  }

  // Processes whose command line names the run directory.
  int ProcessesUsingRunDir() {
    // Network namespaces do not hide processes, so /proc also lists those started in the client
    // namespace. The run directory has a random part in its path, which keeps OpenVPN processes of
    // other runs out of the count.
    int n = 0;
    for (const auto& e : fsys::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      // The arguments in cmdline are separated by NUL bytes. A std::string search passes over
      // them, where a C string search would stop after the program name.
      std::string cmdline = ReadFile(e.path() / "cmdline");
      if (cmdline.find(settings_.run_dir) != std::string::npos) ++n;
    }
    return n;
  }

  // The next event, with a bound so a broken run fails instead of hanging.
  std::optional<Event> Next(const EventChannel& ch) { return ch.RecvFor(std::chrono::seconds(90)); }

  std::string program_;
  fsys::path dir_;
  // Optional because they are created in SetUp, which may skip or fail before reaching them.
  std::optional<Netns> gw_, client_;
  std::vector<Background> servers_;
  std::unique_ptr<StubDaemon> daemon_;
  Settings settings_;
  Registry registry_;
};

// Both transports go through the same connector in turn, so the second connection also shows that
// the first left nothing behind that blocks a new one.
TEST_F(OpenVPNEndToEnd, UDPAndTCPComeUpCarryTrafficAndGoDown) {
  struct Case {
    core::VPNProtocol proto;
    std::string peer;  // the server's tunnel address
    std::string subnet;
    std::string final_down;
  } cases[] = {
      // Over UDP OpenVPN first notifies the server of its exit and then ends as on SIGTERM.
      {core::kOpenVPNUDP, "10.8.0.1", "10.8.0.", "encountered SIGTERM"},
      {core::kOpenVPNTCP, "10.9.0.1", "10.9.0.", "encountered SIGINT"},
  };
  Connector connector(registry_);
  testing::logcapture::Capture log;
  SetDriverLogger(log.Logger());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto.str());
    core::ConnectRequest params;
    params.Protocol = c.proto;
    params.Server.Address = "10.99.0.1";
    params.Username = "alice \"a\"";
    params.Password = base::SecureString("p w\\d");
    params.Interface = {"veth0", 2};
    // Connect runs in the client namespace: OpenVPN and the driver's tasks start there.
    auto events = client_->RunIn([&] { return connector.Connect(base::Background(), params); });
    // The first check covers entering the namespace, the second the connection itself.
    ASSERT_TRUE(events.has_value());
    ASSERT_TRUE(events->has_value()) << events->error().Text();
    EventChannel ch = **events;

    std::optional<Event> up;
    // Other events may come before Up, so they are passed over, up to 100 of them. A Down at this
    // stage means the connection failed, and the test ends at once with the driver's log.
    for (int i = 0; i < 100 && !up; ++i) {
      auto ev = Next(ch);
      ASSERT_TRUE(ev.has_value()) << "no Up event";
      ASSERT_NE(ev->Type, EventTypeDown) << ev->Text() << "\n" << log.Text();
      if (ev->Type == EventTypeUp) up = ev;
    }
    ASSERT_TRUE(up.has_value());
    auto* info = up->As<PeerInfo>();
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->IPv4Addr.has_value());
    std::string local = info->IPv4Addr->String();
    EXPECT_TRUE(local.starts_with(c.subnet)) << local;
    // The event alone shows only what the driver reported. This asks the kernel whether the
    // address was really set on the device, by way of the helper and the IPRoute service.
    auto addr = client_->Exec({"ip", "-o", "-4", "addr", "show", "dev", "ovpn0"});
    ASSERT_TRUE(addr.has_value());
    EXPECT_NE(addr->find("inet " + local + "/24"), std::string::npos) << *addr;

    // The peer's address exists only inside the tunnel, so a reply proves that packets pass both
    // ways.
    auto ping = client_->ExecCommand({"ping", "-c", "1", "-W", "5", c.peer});
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->status, 0) << ping->out << ping->err;

    struct stat st {};
    ASSERT_EQ(::stat(settings_.run_dir.c_str(), &st), 0);
    // The mask drops the file type bits: a directory's 040700 becomes 0700. The modes are checked
    // while connected because the directory is gone after Disconnect.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((settings_.run_dir + "/.config.ovpn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    ASSERT_TRUE(connector.Disconnect().has_value());
    std::optional<Event> down;
    // Events queued before or during the shutdown may still arrive first, so the loop reads on
    // until Down.
    for (int i = 0; i < 100 && !down; ++i) {
      auto ev = Next(ch);
      ASSERT_TRUE(ev.has_value()) << "no final Down event";
      if (ev->Type == EventTypeDown) down = ev;
    }
    EXPECT_EQ(down->Text(), c.final_down) << log.Text();

    // The checks from here on run once, without polling: by the time Disconnect has returned and
    // Down has arrived, the process, its files, the device and the address must all be gone.
    EXPECT_EQ(ProcessesUsingRunDir(), 0);
    EXPECT_FALSE(fsys::exists(fsys::path(settings_.run_dir) / "openvpn.sock"));
    EXPECT_FALSE(fsys::exists(settings_.run_dir)) << "nothing of the connection stays";
    auto links = client_->Exec({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->find("ovpn0"), std::string::npos) << *links;
    auto addrs = client_->Exec({"ip", "-o", "-4", "addr", "show"});
    ASSERT_TRUE(addrs.has_value());
    EXPECT_EQ(addrs->find(local), std::string::npos) << *addrs;
  }
  // OpenVPN's ip commands went through the IPRoute service.
  EXPECT_FALSE(daemon_->CallsTo("/IPRoute/LinkSet").empty());
  EXPECT_FALSE(daemon_->CallsTo("/IPRoute/Addr").empty());
}

}  // namespace
}  // namespace vpndri::openvpn
