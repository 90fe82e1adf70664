/** @file
  The DXE services table and the memory space map of the global coherency
  domain (PI 1.8, volume 2, chapter 7). The table is found in the system
  table's configuration table under DXE_SERVICES_TABLE_GUID
  (Guid/DxeServices.h). Only the memory space services are typed; the other
  slots keep their places.
**/
#ifndef BRISEL_PI_DXE_CIS_H_
#define BRISEL_PI_DXE_CIS_H_

#include <Uefi.h>
#include <Uefi/UefiMemory.h>

#define DXE_SERVICES_SIGNATURE 0x565245535F455844ull // "DXE_SERV"

typedef enum : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

static_assert (sizeof (EFI_GCD_MEMORY_TYPE) == 4, "EFI_GCD_MEMORY_TYPE is a 32-bit enumeration");

//
// One range of the memory space map. Capabilities: the memory attributes
// (Uefi/UefiMemory.h) the range supports; Attributes: those in force.
//
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64               Length;
  UINT64               Capabilities;
  UINT64               Attributes;
  EFI_GCD_MEMORY_TYPE  GcdMemoryType;
  EFI_HANDLE           ImageHandle;
  EFI_HANDLE           DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16, "Capabilities");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24, "Attributes");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32, "GcdMemoryType");
static_assert (OFFSET_OF (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40, "ImageHandle");
static_assert (sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "EFI_GCD_MEMORY_SPACE_DESCRIPTOR is 56 bytes");

typedef EFI_STATUS (EFIAPI *EFI_ADD_MEMORY_SPACE) (
  IN EFI_GCD_MEMORY_TYPE  GcdMemoryType,
  IN EFI_PHYSICAL_ADDRESS BaseAddress,
  IN UINT64               Length,
  IN UINT64               Capabilities
);
typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR) (
  IN EFI_PHYSICAL_ADDRESS              BaseAddress,
  OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor
);
typedef EFI_STATUS (EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES) (
  IN EFI_PHYSICAL_ADDRESS BaseAddress,
  IN UINT64               Length,
  IN UINT64               Attributes
);
typedef EFI_STATUS (EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES) (
  IN EFI_PHYSICAL_ADDRESS BaseAddress,
  IN UINT64               Length,
  IN UINT64               Capabilities
);

typedef struct {
  EFI_TABLE_HEADER                Hdr;
  EFI_ADD_MEMORY_SPACE            AddMemorySpace;
  EFI_UNUSED_SERVICE              AllocateMemorySpace;
  EFI_UNUSED_SERVICE              FreeMemorySpace;
  EFI_UNUSED_SERVICE              RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_UNUSED_SERVICE              GetMemorySpaceMap;
  EFI_UNUSED_SERVICE              AddIoSpace;
  EFI_UNUSED_SERVICE              AllocateIoSpace;
  EFI_UNUSED_SERVICE              FreeIoSpace;
  EFI_UNUSED_SERVICE              RemoveIoSpace;
  EFI_UNUSED_SERVICE              GetIoSpaceDescriptor;
  EFI_UNUSED_SERVICE              GetIoSpaceMap;
  EFI_UNUSED_SERVICE              Dispatch;
  EFI_UNUSED_SERVICE              Schedule;
  EFI_UNUSED_SERVICE              Trust;
  EFI_UNUSED_SERVICE              ProcessFirmwareVolume;
  //
  // Added in a later revision of the table: present when Hdr.HeaderSize
  // reaches past it.
  //
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;

static_assert (OFFSET_OF (EFI_DXE_SERVICES, AddMemorySpace) == 0x18, "AddMemorySpace");
static_assert (OFFSET_OF (EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38, "GetMemorySpaceDescriptor");
static_assert (OFFSET_OF (EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40, "SetMemorySpaceAttributes");
static_assert (OFFSET_OF (EFI_DXE_SERVICES, GetIoSpaceMap) == 0x78, "GetIoSpaceMap");
static_assert (OFFSET_OF (EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x98, "ProcessFirmwareVolume");
static_assert (OFFSET_OF (EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 0xA0, "SetMemorySpaceCapabilities");
static_assert (sizeof (EFI_DXE_SERVICES) == 0xA8, "EFI_DXE_SERVICES is 168 bytes");

#endif
