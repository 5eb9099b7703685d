// The tunnel key service: makes sure the logged-in user has a Curve25519 key pair in the store
// and that its public key was uploaded once in the life of this process (the State's
// tarnwispKeyUploaded flag). A valid stored pair is kept; only a missing or half-empty one is
// replaced.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "core/api.h"
#include "core/data/state.h"
#include "core/services.h"
#include "core/store.h"
#include "log/logger.h"
#include "tarnwisp/interface.h"
#include "tarnwisp/tarnwisp_lowlevel/tarnwisp_lowlevel.h"

namespace tarnwisp {

class Service final : public Interface {
 public:
  Service(core::data::State& state, core::AppSessions& sessions, core::TarnWispKeys& key_store, core::UserApi& user_api,
          logging::LoggerPtr logger, tarnwisp_lowlevel::RandomSource random = tarnwisp_lowlevel::SystemRandom())
      : data_state_(state),
        sessions_(sessions),
        key_store_(key_store),
        user_api_(user_api),
        l_(logger ? std::move(logger) : logging::Nop()),
        random_(std::move(random)) {}

  base::Result<void> AfterUserLoggedIn(const base::Context& ctx) override { return PrepareKeys(ctx); }
  base::Result<void> OnDataUpdate(const base::Context& ctx) override { return PrepareKeys(ctx); }
  // Calls run one at a time: two overlapping calls that both find no stored pair must never
  // store one pair and upload the public key of another. A call whose context ends while it waits
  // for an earlier one (an upload that waits out an unreachable backend) returns the context's error.
  base::Result<void> PrepareKeys(const base::Context& ctx) override;

 private:
  // The public and private texts of a new pair.
  base::Result<core::TarnWispKeypair> generateKeypair() const;

  core::data::State& data_state_;
  core::AppSessions& sessions_;
  core::TarnWispKeys& key_store_;
  core::UserApi& user_api_;
  logging::LoggerPtr l_;
  tarnwisp_lowlevel::RandomSource random_;
  std::timed_mutex prepare_mu_;
};

std::unique_ptr<Service> NewService(core::data::State& state, core::AppSessions& sessions,
                                    core::TarnWispKeys& key_store, core::UserApi& user_api, logging::LoggerPtr logger);

}  // namespace tarnwisp
