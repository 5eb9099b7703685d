/*
 * Builds the daemon's services from one Dependencies value and fills the server's method table
 * with their handlers. RegisterServices constructs each service behind a shared pointer and passes
 * it to that service's own Register, which adds its paths through the Registrar. At call time a
 * path is looked up with Find, and a path with no entry gets its error text from
 * UnimplementedMessage. That text comes from the IPC schema, not from the table, so the two stay
 * independent of each other.
 */
#include "rpc/services.h"

#include <google/protobuf/descriptor.h>

#include <map>

#include "ipc/schema.h"
#include "rpc/auth_service.h"
#include "rpc/events_service.h"
#include "rpc/iproute_service.h"
#include "rpc/route_ops.h"
#include "rpc/settings_service.h"
#include "rpc/status_service.h"
#include "rpc/twofactor_service.h"
#include "rpc/vpn_service.h"

namespace rpc {

// The caller gets no sign that a repeated path was dropped, so where two services claim one path,
// the order of registration decides which serves it.
void Registrar::Add(Method method) {
  if (Find(method.path) != nullptr) return;
  // Growing the vector can move its elements, so a pointer obtained from Find must not be kept
  // across a later Add.
  methods_.push_back(std::move(method));
}

// Scans the table in order for an exact, case-sensitive match that includes the leading slash, so
// "Settings/Get" does not find "/Settings/Get". The result points into methods_, and null means
// the path has no handler.
const Method* Registrar::Find(std::string_view path) const {
  for (const auto& m : methods_) {
    if (m.path == path) return &m;
  }
  return nullptr;
}

// The table is not consulted here: a schema method that does have a handler would be named as
// unimplemented too. Ask for this text after Find has returned null.
std::string UnimplementedMessage(std::string_view path) {
  // Built on the first call and kept for the life of the process. The transparent comparator lets
  // find below take a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> schema_methods = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto* file : ipc::SchemaFiles()) {
      for (int i = 0; i < file->service_count(); ++i) {
        const auto* service = file->service(i);
        // Skipping it keeps its methods out of the map, so their paths get the empty message, like
        // those of an unknown service.
        if (service->name() == "Features") continue;  // declared, never served
        for (int j = 0; j < service->method_count(); ++j) {
          // name() is the short name without the proto package, which gives keys such as
          // "/Settings/Get", the same form the services register.
          out["/" + service->name() + "/" + service->method(j)->name()] = service->method(j)->name();
        }
      }
    }
    return out;
  }();
  auto it = schema_methods.find(path);
  if (it == schema_methods.end()) return "";
  return "method " + it->second + " not implemented";
}

// IPRoute falls back to KernelRouteOps() when deps brings no route operations of its own. The
// Registrar passed in must be complete when this returns, since serving starts after it.
void RegisterServices(Registrar& r, const base::Context& root, const Dependencies& deps,
                      const logging::LoggerPtr& logger) {
  // Gives a service a logger tagged with its component name. It captures by reference, so it must
  // not be used after this function returns.
  auto component = [&](std::string_view name) { return logger->WithField("component", name); };

  // 1. AlwaysOn.
  AlwaysOnService::Register(r, std::make_shared<AlwaysOnService>(deps.KillSwitch));
  // 2. DSP.
  DSPService::Register(r, std::make_shared<DSPService>(deps.DSP));
  // 3. Authentication.
  AuthService::Register(r, std::make_shared<AuthService>(AuthService::Deps{
                               .Login = deps.Login,
                               .DataState = deps.State,
                               .Events = deps.Events,
                               .Sessions = deps.Storage.Sessions,
                               .Users = deps.Storage.Users,
                               .SmartAccess = deps.Storage.SmartAccess,
                               .Credentials = deps.Storage.Credentials,
                               .Connector = deps.Connector,
                               .KillSwitch = deps.KillSwitch,
                               .RenewService = deps.RenewService,
                               .ClientInfo = deps.ClientInfo,
                               .Logger = component("auth"),
                               .Clock = deps.Clock,
                           }));

  // 4. Status.
  StatusService::Register(r, std::make_shared<StatusService>(StatusService::Deps{
                                 .Ctx = root,
                                 .KillSwitch = deps.KillSwitch,
                                 .DSP = deps.DSP,
                                 .DataState = deps.State,
                                 .Events = deps.Events,
                                 .SmartAccess = deps.Storage.SmartAccess,
                                 .Logger = component("status"),
                                 .Clock = deps.Clock,
                             }));

  // 5. Vpn.
  VpnService::Register(r, std::make_shared<VpnService>(VpnService::Deps{
                              .DataState = deps.State,
                              .Settings = deps.Storage.Settings,
                              .Connector = deps.Connector,
                              .RenewService = deps.RenewService,
                              .Net = deps.Net,
                              .Logger = component("vpn"),
                              .Clock = deps.Clock,
                          }));

  // 6. Settings.
  SettingsService::Register(r, std::make_shared<SettingsService>(SettingsService::Deps{
                                   .DataState = deps.State,
                                   .Events = deps.Events,
                                   .Gateways = deps.Storage.Gateways,
                                   .Settings = deps.Storage.Settings,
                                   .Networks = deps.Storage.TrustedNetworks,
                                   .Sessions = deps.Storage.Sessions,
                                   .DnsRegistration = deps.DnsRegistration,
                                   .SmartAccess = deps.Storage.SmartAccess,
                                   .KillSwitch = deps.KillSwitch,
                                   .SettingsAnalytics = deps.SettingsAnalytics,
                                   .RenewService = deps.RenewService,
                                   .CountriesPath = deps.CountriesPath,
                                   .Logger = component("settings"),
                                   .Clock = deps.Clock,
                               }));

  // 7. Events.
  EventsService::Deps events{.EmitWhitelist = {event::kReconnectRequested}};
  // Without an event bus both functions stay unset, and the Events service is still registered, so
  // its paths remain in the table.
  if (deps.Events) {
    auto bus = deps.Events;
    // Captures its own copy of the bus pointer, because the function outlives this call while deps
    // is a reference owned by the caller.
    events.EmitFn = [bus](const event::Type& type, std::vector<event::Payload> payload) {
      bus->Emit(type, std::move(payload));
    };
    events.SubscribeFn = [bus](size_t buffer, std::vector<event::Type> types) {
      return bus->Subscribe(buffer, std::move(types));
    };
  }
  // Moves the functions into the service, so events must be complete by this point and is not to
  // be used afterwards.
  EventsService::Register(r, std::make_shared<EventsService>(std::move(events)));

  // 8. TwoFactor.
  TwoFactorService::Register(r, std::make_shared<TwoFactorService>(TwoFactorService::Deps{
                                    .DataState = deps.State,
                                    .TFClientService = deps.Login.TwoFactorSetup,
                                    .TFAuthService = deps.Login.TFAuthFetcher,
                                    .Sessions = deps.Storage.Sessions,
                                    .SessionsService = deps.Login.SessionService,
                                    .Users = deps.Storage.Users,
                                    .RenewService = deps.RenewService,
                                    .Logger = component("2fa"),
                                }));
  // 9. UserServices.
  UserServicesService::Register(r, std::make_shared<UserServicesService>(deps.RenewService, deps.Clock));

  // 10. IPRoute.
  IPRouteService::Register(r, std::make_shared<IPRouteService>(deps.IPRoute ? deps.IPRoute : KernelRouteOps()));

  // 11. AppVersioning.
  AppVersioningService::Register(r, std::make_shared<AppVersioningService>(deps.AppVersioning));
}

}  // namespace rpc
