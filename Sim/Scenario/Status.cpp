#include "Sim/Scenario/Status.h"

#include <cstdio>

namespace sim {

std::string StatusName(EFI_STATUS status) {
  constexpr EFI_STATUS kErrorBit = 0x8000000000000000ull;
  // Error codes 1..33 and warning codes 1..5 of the UEFI status code table.
  static const char* const kErrors[] = {nullptr,
                                        "Load Error",
                                        "Invalid Parameter",
                                        "Unsupported",
                                        "Bad Buffer Size",
                                        "Buffer Too Small",
                                        "Not Ready",
                                        "Device Error",
                                        "Write Protected",
                                        "Out of Resources",
                                        "Volume Corrupted",
                                        "Volume Full",
                                        "No Media",
                                        "Media Changed",
                                        "Not Found",
                                        "Access Denied",
                                        "No Response",
                                        "No Mapping",
                                        "Timeout",
                                        "Not Started",
                                        "Already Started",
                                        "Aborted",
                                        "ICMP Error",
                                        "TFTP Error",
                                        "Protocol Error",
                                        "Incompatible Version",
                                        "Security Violation",
                                        "CRC Error",
                                        "End of Media",
                                        nullptr,
                                        nullptr,
                                        "End of File",
                                        "Invalid Language",
                                        "Compromised Data"};
  static const char* const kWarnings[] = {nullptr,
                                          "Warning Unknown Glyph",
                                          "Warning Delete Failure",
                                          "Warning Write Failure",
                                          "Warning Buffer Too Small",
                                          "Warning Stale Data"};
  if (status == 0) return "Success";
  const EFI_STATUS code = status & ~kErrorBit;
  if ((status & kErrorBit) != 0) {
    if (code < sizeof(kErrors) / sizeof(kErrors[0]) && kErrors[code] != nullptr) return kErrors[code];
  } else if (code < sizeof(kWarnings) / sizeof(kWarnings[0]) && kWarnings[code] != nullptr) {
    return kWarnings[code];
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "Status 0x%llX", static_cast<unsigned long long>(status));
  return buf;
}

}  // namespace sim
