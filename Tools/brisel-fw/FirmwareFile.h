// Brisel as a board's flash takes it: the PI firmware file that holds the
// image, its dependency expression, and the binary module description (INF)
// for firmware builds that take prebuilt modules.
#pragma once

#include <string>

#include "Tools/brisel-fw/Pi.h"

namespace brisel_fw {

// The name of Brisel's firmware file, fixed for every build and variant:
// the DXE dispatcher, a flash layout or a firmware build's module list finds
// the driver by it.
inline const Guid kBriselFileGuid = *Guid::Parse("E8531938-F81A-40AF-B61E-C1F8D97DAA53");

// The dependency expression the DXE dispatcher evaluates before it starts
// the image.
Bytes BriselDepex();

struct FirmwareFileContent {
  Bytes pe32;  // the image
  std::string userInterface = "Brisel";
  std::string version;  // VERSION section's text
  std::uint16_t buildNumber = 0;
};

// An EFI_FV_FILETYPE_DRIVER file named kBriselFileGuid: DXE_DEPEX, PE32,
// USER_INTERFACE, VERSION, in that order, its state that of a finished file
// on a volume of erase polarity 1 (a flash tool sets it for its volume).
Bytes BriselFirmwareFile(const FirmwareFileContent& content);

// The binary module description of an image and dependency file named as
// given (file names, beside the description).
std::string BriselInf(const std::string& pe32Name, const std::string& depexName, const std::string& version);

}  // namespace brisel_fw
