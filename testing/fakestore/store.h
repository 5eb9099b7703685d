// The six store fakes in one object, sharing one failure table and one lock, for code that
// reads settings, organisation settings, gateways, portal visits, threat-blocking servers and
// users from one store.
#pragma once

#include "base/clock.h"
#include "testing/fakestore/gateway_store.h"
#include "testing/fakestore/org_setting_store.h"
#include "testing/fakestore/portal_visits.h"
#include "testing/fakestore/settings.h"
#include "testing/fakestore/tb_store.h"
#include "testing/fakestore/users.h"

namespace testing::fakestore {

class Store final : public Settings,
                    public OrgSettingStore,
                    public GatewayStore,
                    public PortalVisits,
                    public TBStore,
                    public Users {
 public:
  explicit Store(base::Clock& clock) : PortalVisits(clock) {}
};

}  // namespace testing::fakestore
