/** @file
  Everything a UEFI driver module includes first.
**/
#ifndef BRISEL_UEFI_H_
#define BRISEL_UEFI_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiSpec.h>

#endif
