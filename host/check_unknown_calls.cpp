// What the plug-in must take without a fault though it serves none of it: function indices
// beyond the ones it registers, and call kinds the host does not define (6 to 255; the host's
// own kinds 1, 2, 4 and 5 mean things this host does not know, and are left alone).
#include "check_support.h"
#include "checks.h"
#include "fault_report.h"

namespace cvhost {

namespace {

constexpr uint8_t kFirstUndefinedCallKind = 6;

CheckResult UnknownIndex(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  EmulatedHost& host = *plugin.host;
  const auto count = static_cast<uint32_t>(plugin.names.size());
  for (uint32_t index : {count, count + 1, count + 2, count + 0x100, count + 0x10000, 0x7FFFFFFFu,
                         0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    host.ReleaseHandles();
    HostHandle parameter = host.NewHandle("250");
    HostHandle result = host.NewHandle("");
    SetCallNote("in a call of function " + std::to_string(index) + ", beyond the " +
                std::to_string(count) + " the plug-in registers, with the parameter \"250\"");
    host.CallExternal(index, parameter, result);
    SetCallNote("");
  }
  return CheckResult::Pass();
}

CheckResult UnknownCallKinds(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  EmulatedHost& host = *plugin.host;
  for (unsigned kind = kFirstUndefinedCallKind; kind <= 255; ++kind) {
    host.PrepareBlock(static_cast<uint8_t>(kind), options.seed + kind);
    SetCallNote("in a call of kind " + std::to_string(kind) +
                ", which the host does not define, every field but the kind and the host's "
                "routines holding noise");
    host.Call();
    SetCallNote("");
  }
  return CheckResult::Pass();
}

}  // namespace

std::vector<Check> UnknownCallChecks() {
  return {
      {"unknown-index", "a function index beyond the registered ones is taken without a fault",
       UnknownIndex, 0},
      {"unknown-call-kinds",
       "call kinds 6 to 255, which the host does not define, are taken "
       "without a fault",
       UnknownCallKinds, 0},
  };
}

}  // namespace cvhost
