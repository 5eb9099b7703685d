/*
 * Serialises nftables changes as netlink messages into one growing buffer. Each message is built
 * from a short-lived libnftnl object, written where Reserve points and made permanent by Commit,
 * after which the object can go. The constructor writes the batch begin and Finish the batch end,
 * so everything else must be queued between them. Order matters to the kernel: a table comes
 * before its sets and chains, and those come before the rules that name them.
 */
#include "killswitch/firewall/batch.h"

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <memory>
#include <string>

namespace killswitch::firewall {
namespace {

// The largest single message we build: a rule with a dozen expressions, or one set element.
constexpr size_t kMessageRoom = 4096;

// The free function is a template argument, so the smart pointers below store nothing besides the
// object pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void FreeTable(nftnl_table* t) { nftnl_table_free(t); }
void FreeSet(nftnl_set* s) { nftnl_set_free(s); }
void FreeChain(nftnl_chain* c) { nftnl_chain_free(c); }
void FreeRule(nftnl_rule* r) { nftnl_rule_free(r); }
using TablePtr = std::unique_ptr<nftnl_table, Deleter<nftnl_table, FreeTable>>;
using SetPtr = std::unique_ptr<nftnl_set, Deleter<nftnl_set, FreeSet>>;
using ChainPtr = std::unique_ptr<nftnl_chain, Deleter<nftnl_chain, FreeChain>>;
using RulePtr = std::unique_ptr<nftnl_rule, Deleter<nftnl_rule, FreeRule>>;

// The inet family makes one table see both IPv4 and IPv6. The name is copied into a std::string
// because a string_view need not end in a null byte; the library keeps its own copy, so the
// temporary may die at once.
TablePtr NewTable(std::string_view name) {
  TablePtr t(nftnl_table_alloc());
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, std::string(name).c_str());
  return t;
}

// Fills in only what identifies a set. That is enough for an element message; AddTable adds the
// flags, key and id when it creates the set.
SetPtr NewSet(std::string_view table, std::string_view name) {
  SetPtr s(nftnl_set_alloc());
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, std::string(table).c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, std::string(name).c_str());
  return s;
}

// Loads all write register 1, and comparisons and look-ups read it, so a test must follow its load
// before another load overwrites the value. For example, a payload load with base 1, offset 16 and
// length 4 fetches the IPv4 destination address, and a look-up after it searches the set for those
// 4 bytes. The caller owns the returned expression until it is added to a rule.
nftnl_expr* ToNftnl(const Expr& e) {
  nftnl_expr* x = nullptr;
  switch (e.kind) {
    case Expr::Kind::kMeta:
      x = nftnl_expr_alloc("meta");
      nftnl_expr_set_u32(x, NFTNL_EXPR_META_KEY, e.key);
      nftnl_expr_set_u32(x, NFTNL_EXPR_META_DREG, NFT_REG_1);
      break;
    case Expr::Kind::kPayload:
      x = nftnl_expr_alloc("payload");
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_BASE, e.base);
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_OFFSET, e.offset);
      nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_LEN, e.len);
      break;
    case Expr::Kind::kCmp:
      x = nftnl_expr_alloc("cmp");
      nftnl_expr_set_u32(x, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
      nftnl_expr_set_u32(x, NFTNL_EXPR_CMP_OP, e.op);
      // Bytes are compared as they stand, so they must already be in the byte order of the loaded
      // value: port 53 read from a packet is 00 35.
      nftnl_expr_set(x, NFTNL_EXPR_CMP_DATA, e.data.data(), static_cast<uint32_t>(e.data.size()));
      break;
    case Expr::Kind::kLookup:
      x = nftnl_expr_alloc("lookup");
      nftnl_expr_set_u32(x, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
      // The set is found by name within the rule's table, so it must exist already or be queued
      // earlier in the batch.
      nftnl_expr_set_str(x, NFTNL_EXPR_LOOKUP_SET, e.set.c_str());
      break;
    case Expr::Kind::kRoute:
      x = nftnl_expr_alloc("rt");
      nftnl_expr_set_u32(x, NFTNL_EXPR_RT_KEY, e.key);
      nftnl_expr_set_u32(x, NFTNL_EXPR_RT_DREG, NFT_REG_1);
      break;
    case Expr::Kind::kFib:
      x = nftnl_expr_alloc("fib");
      nftnl_expr_set_u32(x, NFTNL_EXPR_FIB_RESULT, e.key);
      nftnl_expr_set_u32(x, NFTNL_EXPR_FIB_FLAGS, e.flags);
      nftnl_expr_set_u32(x, NFTNL_EXPR_FIB_DREG, NFT_REG_1);
      break;
    case Expr::Kind::kVerdict:
      x = nftnl_expr_alloc("immediate");
      // A verdict goes to its own register, where the kernel acts on it instead of treating it as
      // data.
      nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
      nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_VERDICT, e.verdict);
      break;
  }
  return x;
}

}  // namespace

Batch::Batch() {
  nlmsghdr* nlh = nftnl_batch_begin(Reserve(), NextSeq());
  // Advances the length without Commit, which would count the batch begin as a queued message.
  len_ += NLMSG_ALIGN(nlh->nlmsg_len);
}

// Growing may move the buffer, so a returned pointer, and any header built on it, is good only
// until the next call. The first call makes 4096 bytes; after the 20-byte batch begin, 4116 are
// needed and the buffer doubles to 8192.
char* Batch::Reserve() {
  if (buf_.size() < len_ + kMessageRoom) buf_.resize(std::max(buf_.size() * 2, len_ + kMessageRoom));
  return buf_.data() + len_;
}

// Must run after the payload is built, since building it raises the length in the header. The
// length is rounded up to 4 bytes, where the next message has to start: 37 bytes advance by 40.
void Batch::Commit(const nlmsghdr* nlh) {
  len_ += NLMSG_ALIGN(nlh->nlmsg_len);
  ++messages_;
}

void Batch::DeleteTableIfPresent(std::string_view table) {
  auto t = NewTable(table);
  // Without NLM_F_EXCL, creating a table that exists is no error.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_NEWTABLE, NFPROTO_INET, NLM_F_CREATE, NextSeq());
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  Commit(nlh);
  DeleteTable(table);
}

void Batch::DeleteTable(std::string_view table) {
  auto t = NewTable(table);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_DELTABLE, NFPROTO_INET, 0, NextSeq());
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  Commit(nlh);
}

void Batch::AddTable(const Table& table) {
  {
    auto t = NewTable(table.name);
    // NLM_F_EXCL makes the kernel refuse an existing table instead of mixing the new rules into
    // it. A deletion queued earlier in the same batch clears the way.
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_NEWTABLE, NFPROTO_INET, NLM_F_CREATE | NLM_F_EXCL, NextSeq());
    nftnl_table_nlmsg_build_payload(nlh, t.get());
    Commit(nlh);
  }
  for (const auto& set : table.sets) {
    auto s = NewSet(table.name, set.name);
    // A constant set takes no more elements once a rule uses it, so the elements are queued before
    // the rules.
    nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_CONSTANT);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, set.key_type);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, set.key_len);
    // The kernel insists on a transaction-local id for every new set.
    nftnl_set_set_u32(s.get(), NFTNL_SET_ID, ++set_ids_);
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_NEWSET, NFPROTO_INET, NLM_F_CREATE | NLM_F_EXCL, NextSeq());
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    Commit(nlh);
    // One message per element.
    for (const auto& key : set.elements) {
      // A fresh object per element keeps each message small; reusing one would repeat the earlier
      // elements in every message.
      auto es = NewSet(table.name, set.name);
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), static_cast<uint32_t>(key.size()));
      nftnl_set_elem_add(es.get(), e);  // owned by the set from here on
      nlmsghdr* en = nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_NEWSETELEM, NFPROTO_INET, NLM_F_CREATE, NextSeq());
      nftnl_set_elems_nlmsg_build_payload(en, es.get());
      Commit(en);
    }
  }
  for (const auto& chain : table.chains) {
    ChainPtr c(nftnl_chain_alloc());
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table.name.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain.name.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, chain.hook);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, chain.priority);
    // Packets that no rule decides are dropped. As the batch is applied as a whole, the chain is
    // never in force without its rules.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_DROP);
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_NEWCHAIN, NFPROTO_INET, NLM_F_CREATE | NLM_F_EXCL, NextSeq());
    nftnl_chain_nlmsg_build_payload(nlh, c.get());
    Commit(nlh);
  }
  for (const auto& rule : table.rules) AddRule(table.name, rule);
}

void Batch::AddRule(std::string_view table, const Rule& rule) {
  RulePtr r(nftnl_rule_alloc());
  nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, std::string(table).c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, rule.chain.c_str());
  // The rule takes ownership of each expression and frees it with itself.
  for (const auto& e : rule.exprs) nftnl_rule_add_expr(r.get(), ToNftnl(e));
  // NLM_F_APPEND keeps the rules in the order given; without it each would go to the head of the
  // chain, reversing them and changing which verdict comes first.
  nlmsghdr* nlh =
      nftnl_nlmsg_build_hdr(Reserve(), NFT_MSG_NEWRULE, NFPROTO_INET, NLM_F_CREATE | NLM_F_APPEND, NextSeq());
  nftnl_rule_nlmsg_build_payload(nlh, r.get());
  Commit(nlh);
}

// A repeated call adds no second batch end and returns the same bytes. The span points into this
// object, so the batch must outlive its use.
std::span<const char> Batch::Finish() {
  if (!finished_) {
    nlmsghdr* nlh = nftnl_batch_end(Reserve(), NextSeq());
    len_ += NLMSG_ALIGN(nlh->nlmsg_len);
    finished_ = true;
  }
  return {buf_.data(), len_};
}

}  // namespace killswitch::firewall
