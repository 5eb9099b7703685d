/*
 * Brings the user's key pair from the local store to the backend. PrepareKeys holds one lock
 * throughout: it loads the pair or makes one, stores it, uploads it and sets the uploaded flag
 * last, so a failure at any step leaves the flag unset and a later call starts over.
 */
#include "tarnwisp/tarnwisp.h"

#include <fmt/format.h>

#include "core/errors.h"

namespace tarnwisp {
namespace {

// How often a call waiting for an earlier one looks at its context.
constexpr std::chrono::milliseconds kLockPoll{100};

}  // namespace

base::Result<core::TarnWispKeypair> Service::generateKeypair() const {
  auto pair = tarnwisp_lowlevel::GenerateKeyPair(random_);
  if (!pair) return base::Fail(pair.error());
  return core::TarnWispKeypair{pair->PublicBase64(), pair->PrivateBase64()};
}

base::Result<void> Service::PrepareKeys(const base::Context& ctx) {
  // Locking is deferred so that the loop can wait in slices of 100 ms. The context is looked at
  // only after a failed slice; a free lock is taken even if the context has ended.
  std::unique_lock lock(prepare_mu_, std::defer_lock);
  while (!lock.try_lock_for(kLockPoll)) {
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
  if (data_state_.IsTarnWispKeyUploaded()) {
    l_->Info(logging::kDebug, "key already uploaded");
    return {};
  }

  const core::User user = data_state_.User();
  core::TarnWispKeypair keys;
  if (auto stored = key_store_.GetTarnWispKeypairByUser(ctx, user.Identifier)) {
    keys = *stored;
  } else if (base::Is(stored.error(), core::ErrNoTarnWispKey)) {
    // The pair stays empty, which sends it to the generation step below.
    l_->Info(logging::kInfo, "no TarnWisp key present locally");
  } else {
    return base::Fail(base::Wrap(stored.error(), "error obtaining keys"));
  }

  if (keys.IsValid() && data_state_.IsTarnWispKeyUploaded()) return {};

  if (!keys.IsValid()) {
    auto fresh = generateKeypair();
    if (!fresh) return base::Fail(base::Wrap(fresh.error(), "failed to generate key"));
    // Stored before the upload: in the other order a failed store would leave the backend with a
    // public key whose private half is lost.
    if (auto r = key_store_.StoreUserTarnWispKeypair(ctx, user.Identifier, *fresh); !r) {
      return base::Fail(base::Wrap(r.error(), "failed to store key"));
    }
    keys = std::move(*fresh);
  }

  auto session_ctx = sessions_.PopulateContext(ctx);
  if (!session_ctx) return base::Fail(session_ctx.error());

  // A failed upload leaves the flag unset, so the next call uploads the same stored pair.
  if (auto r = user_api_.StoreTarnWispKeypair(*session_ctx, keys); !r) {
    l_->Error(base::Errorf("failed to upload key: {}", r.error().Text()));
    return r;
  }
  data_state_.SetTarnWispKeyUploaded(true);
  return {};
}

std::unique_ptr<Service> NewService(core::data::State& state, core::AppSessions& sessions,
                                    core::TarnWispKeys& key_store, core::UserApi& user_api, logging::LoggerPtr logger) {
  return std::make_unique<Service>(state, sessions, key_store, user_api, std::move(logger));
}

}  // namespace tarnwisp
