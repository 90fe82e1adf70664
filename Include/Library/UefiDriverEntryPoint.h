/** @file
  The kit's driver entry point. The module's build generates the three lists
  it runs: library constructors, the module's entry points, and library
  destructors (the last only when the entry point fails).
**/
#ifndef BRISEL_UEFI_DRIVER_ENTRY_POINT_H_
#define BRISEL_UEFI_DRIVER_ENTRY_POINT_H_

#include <Uefi.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID EFIAPI       ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI       ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
