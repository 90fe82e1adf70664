/** @file
  Access to platform configuration values. The module's generated AutoGen.h
  says, for every value, how it is reached:
    fixed at build time   a constant (_PCD_VALUE_<Name>);
    patchable in module   a global of the image's writable data that firmware
                          tools may patch in the built image;
    dynamic               read through the platform configuration database
                          protocol by token number (LibPcdGetBool).
**/
#ifndef BRISEL_PCD_LIB_H_
#define BRISEL_PCD_LIB_H_

#include <Base.h>

#define FixedPcdGet8(TokenName)    _PCD_VALUE_##TokenName
#define FixedPcdGet16(TokenName)   _PCD_VALUE_##TokenName
#define FixedPcdGet32(TokenName)   _PCD_VALUE_##TokenName
#define FixedPcdGet64(TokenName)   _PCD_VALUE_##TokenName
#define FixedPcdGetBool(TokenName) _PCD_VALUE_##TokenName
#define FixedPcdGetPtr(TokenName)  ((VOID *)_PCD_VALUE_##TokenName)

#define PcdGet8(TokenName)    _PCD_GET_MODE_8_##TokenName
#define PcdGet16(TokenName)   _PCD_GET_MODE_16_##TokenName
#define PcdGet32(TokenName)   _PCD_GET_MODE_32_##TokenName
#define PcdGet64(TokenName)   _PCD_GET_MODE_64_##TokenName
#define PcdGetBool(TokenName) _PCD_GET_MODE_BOOL_##TokenName
#define PcdGetPtr(TokenName)  _PCD_GET_MODE_PTR_##TokenName

#define PatchPcdGet32(TokenName) _gPcd_BinaryPatch_##TokenName
#define PatchPcdGet64(TokenName) _gPcd_BinaryPatch_##TokenName

//
// Boolean of a dynamic configuration value, by token number. The PCD
// protocol is located through gBS on first use and kept.
//
BOOLEAN EFIAPI LibPcdGetBool (IN UINTN TokenNumber);

#endif
