/*
 * Checks the lookups and the early refusals of the iproute code with tables of inputs and wanted
 * results. The first two tests go from a code to an error text and from an errno value to a code;
 * the third looks up netmasks by prefix length. The last calls the address and route operations
 * with malformed text and compares the error they return. Each test walks its own table, so a new
 * case is a new row.
 */
#include "openvpnsupport/iproute/iproute.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace openvpnsupport::iproute {
namespace {

TEST(ReturnError, EachCodeHasItsText) {
  struct Case {
    int code;
    std::string want;
    // Left empty where a code has no fixed error to compare with; the loop then checks the text
    // alone.
    base::Error fixed;
  } cases[] = {
      {kNoDevice, "specified device does not exist", ErrNoDevice},
      {kPermission, "permission denied", ErrPermission},
      {kLimits, "system or process limits reached", ErrLimits},
      {kResources, "system resources exhausted", ErrResources},
      {kBadFD, "Bad file descriptor", {}},
      {kOther, "No such process", {}},
      {kNotTTY, "invalid file descriptor used", ErrInvalidFD},
      {kFault, "invalid ioctl request", ErrInvalidIoctl},
      {kCIDRInvalid, "cidr invalid", ErrCIDRInvalid},
      {kExists, "file exists", ErrFileExists},
  };
  for (const auto& c : cases) {
    // The message is filled in for kBadFD and kOther alone, whose wanted text is that message. The
    // other codes get an empty one, which shows that their text comes from the code.
    std::string message = c.code == kBadFD ? "Bad file descriptor" : c.code == kOther ? "No such process" : "";
    auto err = ReturnError(OpResult{c.code, message});
    ASSERT_TRUE(err) << c.code;
    EXPECT_EQ(err.Text(), c.want);
    if (c.fixed) {
      EXPECT_TRUE(base::Is(err, c.fixed)) << c.code;
    }
  }
  EXPECT_FALSE(ReturnError(OpResult{kOK, ""}));
}

TEST(CodeOf, ErrnoMapping) {
  // EPERM and EACCES share kPermission. ENOMEM is expected to be kOther rather than kResources,
  // like the other values without a code of their own.
  struct Case {
    int err, code;
  } cases[] = {{0, kOK},        {ENODEV, kNoDevice}, {EPERM, kPermission}, {EACCES, kPermission},
               {EBADF, kBadFD}, {ENOTTY, kNotTTY},   {EFAULT, kFault},     {EEXIST, kExists},
               {ESRCH, kOther}, {EINVAL, kOther},    {ENOMEM, kOther},     {EADDRNOTAVAIL, kOther}};
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.err), c.code) << c.err;
}

TEST(MaskTable, PrefixLengthToNetmask) {
  // The prefix length is the table index. For 27 the first three bytes are full and three bits
  // remain, 128 + 64 + 32 = 224.
  struct Case {
    int prefix;
    std::array<uint8_t, 4> mask;
  } cases[] = {{0, {0, 0, 0, 0}},         {1, {128, 0, 0, 0}},        {8, {255, 0, 0, 0}},
               {24, {255, 255, 255, 0}},  {27, {255, 255, 255, 224}}, {31, {255, 255, 255, 254}},
               {32, {255, 255, 255, 255}}};
  for (const auto& c : cases) EXPECT_EQ(mask_table[c.prefix], c.mask) << c.prefix;
}

// Refusals that happen before any socket or device is touched, so they need no privilege and
// change nothing on the host (the device does not exist either way).
TEST(Operations, BadTextsFailBeforeTheKernelIsAsked) {
  const std::string dev = "sfnosuch0";
  // A prefix that is not an int keeps the number parser's own text; wrong addresses, families and
  // ranges become "cidr invalid". 99999999999 would fit in 64 bits, so its row also pins the limit
  // at a 32-bit int.
  struct Case {
    std::string name;
    std::function<base::Result<void>()> op;
    std::string want;
  } cases[] = {
      {"prefix not a number", [&] { return AddrAdd(dev, "10.8.0.2/x", ""); },
       "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"empty prefix", [&] { return AddrAdd6(dev, "fd00::2/", ""); }, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"prefix out of int range", [&] { return TableAdd(dev, "10.0.0.0/99999999999", "", 0); },
       "strconv.Atoi: parsing \"99999999999\": value out of range"},
      {"route deletion prefix not a number", [&] { return TableDel(dev, "10.0.0.0/24a", 0); },
       "strconv.Atoi: parsing \"24a\": invalid syntax"},
      {"add without prefix", [&] { return AddrAdd(dev, "10.8.0.2", ""); }, "cidr invalid"},
      {"route add without prefix", [&] { return TableAdd6(dev, "2001:db8::", "fd00::1", 0); }, "cidr invalid"},
      {"address does not parse", [&] { return AddrAdd(dev, "10.8.0.256/24", ""); }, "cidr invalid"},
      {"IPv6 text for IPv4", [&] { return AddrAdd(dev, "fd00::2/64", ""); }, "cidr invalid"},
      {"IPv4 prefix over 32", [&] { return AddrAdd(dev, "10.8.0.2/33", ""); }, "cidr invalid"},
      {"negative prefix", [&] { return TableAdd(dev, "10.0.0.0/-1", "", 0); }, "cidr invalid"},
      {"IPv6 prefix over 128", [&] { return AddrDel6(dev, "fd00::2/129"); }, "cidr invalid"},
      {"broadcast does not parse", [&] { return AddrAdd(dev, "10.8.0.2/24", "10.8.0"); }, "cidr invalid"},
      {"gateway does not parse", [&] { return TableAdd(dev, "10.0.0.0/8", "gw", 0); }, "cidr invalid"},
      {"IPv6 route needs a gateway", [&] { return TableAdd6(dev, "2001:db8::/32", "", 0); }, "cidr invalid"},
      {"IPv6 deletion of an IPv4 text", [&] { return TableDel6(dev, "10.0.0.0/8", 0); }, "cidr invalid"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace openvpnsupport::iproute
