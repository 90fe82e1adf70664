// The UEFI status codes by name: the symbol a user gives (--fail
// NAME:N=EFI_NOT_FOUND) and the readable text the trace and the summary
// print ("Not Found"), one row a code.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <Uefi/UefiBaseType.h>

namespace sim {

struct StatusInfo {
  EFI_STATUS value;
  std::string_view symbol;
  std::string_view text;
};

inline constexpr std::array<StatusInfo, 37> kStatuses = {{
    {EFI_SUCCESS, "EFI_SUCCESS", "Success"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR", "Load Error"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", "Invalid Parameter"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", "Buffer Too Small"},
    {EFI_NOT_READY, "EFI_NOT_READY", "Not Ready"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", "Device Error"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED", "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED", "Volume Corrupted"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL", "Volume Full"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA", "No Media"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED", "Media Changed"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", "Not Found"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED", "Access Denied"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE", "No Response"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING", "No Mapping"},
    {EFI_TIMEOUT, "EFI_TIMEOUT", "Timeout"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED", "Not Started"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED", "Already Started"},
    {EFI_ABORTED, "EFI_ABORTED", "Aborted"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR", "ICMP Error"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR", "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR", "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION", "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION", "Security Violation"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR", "CRC Error"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA", "End of Media"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE", "End of File"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE", "Invalid Language"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA", "Compromised Data"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH", "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE", "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE", "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL", "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA", "Warning Stale Data"},
}};

// The readable text of a status code, or "Status 0x..." for a code without
// a name.
std::string StatusName(EFI_STATUS status);
// The code whose symbol is name ("EFI_NOT_FOUND"), in upper or lower case.
std::optional<EFI_STATUS> StatusFromSymbol(std::string_view name);

}  // namespace sim
