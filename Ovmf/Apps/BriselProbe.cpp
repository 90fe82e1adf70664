/** @file
  BriselProbe.efi: finds the loaded Brisel driver through the debug mask
  protocol on its image handle, then does what its words ask, in order:

    get          read the level through GetDebugMask
    set VALUE    change it through SetDebugMask
    pages        the memory map and memory attributes table entries that
                 overlap the driver's image
    crc          the runtime services table's header CRC32, as stored and
                 as computed here (CRC-32 of the header with its CRC32
                 field taken as 0)

  It always first prints the image (from the loaded image protocol on the
  same handle), the first node of the image's file path, and where the
  runtime services table's ResetSystem entry points. Addresses inside the
  image are written image+OFFSET.

  Lines (each after "probe: "):
    image base=B size=S code-type=T data-type=T
    file-path type=T subtype=S [fv-file=GUID] (GUID: a firmware file's
      name, the fields as numbers: D1-D2-D3-D4, D4 its eight bytes in order)
    reset-system image+OFFSET | reset-system outside ADDRESS
    mask revision=R level=L | mask set VALUE status=S
    memmap start=image+OFFSET|ADDRESS pages=N type=T attributes=A
    mat version=V entries=N | mat start=image+OFFSET pages=N type=T attributes=A
    no-mat
    rt-crc stored=C computed=C
**/
#include "AppLib.h"

#include <Protocol/DebugMask.h>
#include <Protocol/LoadedImage.h>
#include <Uefi/UefiMemory.h>

STATIC EFI_GUID mDebugMaskProtocolGuid     = EFI_DEBUG_MASK_PROTOCOL_GUID;
STATIC EFI_GUID mLoadedImageProtocolGuid   = EFI_LOADED_IMAGE_PROTOCOL_GUID;
STATIC EFI_GUID mMemoryAttributesTableGuid = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;

#define PROBE_MAX_WORDS 16

//
// A device path node's header: Type, SubType, Length (u16). A media node
// (type 4) of subtype 6 names a firmware file by its GUID, as the DXE
// dispatcher describes an image it loaded from a firmware volume.
//
#define DEVICE_PATH_MEDIA       4
#define DEVICE_PATH_FV_FILE     6
#define DEVICE_PATH_NODE_HEADER 4

//
// CRC-32 as UEFI's CalculateCrc32 defines it (IEEE 802.3: reflected
// polynomial 0xEDB88320, initial value and final XOR all ones), bit by bit,
// over Size bytes at Data with the four bytes at SkipOffset counted as 0.
//
STATIC
UINT32
Crc32SkippingField (
  IN CONST UINT8 *Data,
  IN UINTN        Size,
  IN UINTN        SkipOffset
)
{
  UINT32 Crc;
  UINTN  Index;
  UINTN  Bit;
  UINT8  Byte;

  Crc = 0xFFFFFFFF;
  for (Index = 0; Index < Size; Index++) {
    Byte = ((Index >= SkipOffset) && (Index < SkipOffset + 4)) ? 0 : Data[Index];
    Crc ^= Byte;
    for (Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 1) != 0 ? (Crc >> 1) ^ 0xEDB88320 : Crc >> 1;
    }
  }

  return Crc ^ 0xFFFFFFFF;
}

STATIC
VOID
PrintFilePath (
  IN CONST EFI_LOADED_IMAGE_PROTOCOL *LoadedImage
)
{
  CONST UINT8 *Node;
  UINT64       Data4;
  UINTN        Index;

  Node = (CONST UINT8 *)LoadedImage->FilePath;
  if (Node == nullptr) {
    AppPrint ("file-path none");
    return;
  }

  if ((Node[0] == DEVICE_PATH_MEDIA) && (Node[1] == DEVICE_PATH_FV_FILE) && ((Node[2] | Node[3] << 8) >= DEVICE_PATH_NODE_HEADER + 16)) {
    Data4 = 0;
    for (Index = 8; Index < 16; Index++) {
      Data4 = Data4 << 8 | Node[DEVICE_PATH_NODE_HEADER + Index];
    }

    AppPrint (
      "file-path type=%d subtype=%d fv-file=%x-%x-%x-%x",
      (UINT64)Node[0],
      (UINT64)Node[1],
      (UINT64)((CONST EFI_GUID *)(Node + DEVICE_PATH_NODE_HEADER))->Data1,
      (UINT64)((CONST EFI_GUID *)(Node + DEVICE_PATH_NODE_HEADER))->Data2,
      (UINT64)((CONST EFI_GUID *)(Node + DEVICE_PATH_NODE_HEADER))->Data3,
      Data4
    );
    return;
  }

  AppPrint ("file-path type=%d subtype=%d", (UINT64)Node[0], (UINT64)Node[1]);
}

typedef struct {
  UINT64 Base;
  UINT64 Size;
} IMAGE_RANGE;

//
// image+OFFSET for an address inside the image, the plain address outside.
//
STATIC
VOID
PrintPlace (
  IN CONST CHAR8       *Format,
  IN CONST IMAGE_RANGE *Image,
  IN UINT64             Address,
  IN UINT64             Pages,
  IN UINT64             Type,
  IN UINT64             Attributes
)
{
  if ((Address >= Image->Base) && (Address < Image->Base + Image->Size)) {
    AppPrint (Format, "image+", Address - Image->Base, Pages, Type, Attributes);
  } else {
    AppPrint (Format, "", Address, Pages, Type, Attributes);
  }
}

//
// The memory attributes table in the configuration table, or NULL.
//
STATIC
EFI_MEMORY_ATTRIBUTES_TABLE *
FindMemoryAttributesTable (
  VOID
)
{
  UINTN Index;

  for (Index = 0; Index < gAppSystemTable->NumberOfTableEntries; Index++) {
    if (AppGuidsEqual (&gAppSystemTable->ConfigurationTable[Index].VendorGuid, &mMemoryAttributesTableGuid)) {
      return (EFI_MEMORY_ATTRIBUTES_TABLE *)gAppSystemTable->ConfigurationTable[Index].VendorTable;
    }
  }

  return nullptr;
}

STATIC
EFI_MEMORY_DESCRIPTOR *
TableEntry (
  IN EFI_MEMORY_ATTRIBUTES_TABLE *Table,
  IN UINTN                        Index
)
{
  return (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)(Table + 1) + Index * Table->DescriptorSize);
}

STATIC
BOOLEAN
Overlaps (
  IN CONST IMAGE_RANGE           *Image,
  IN CONST EFI_MEMORY_DESCRIPTOR *Descriptor
)
{
  UINT64 End;

  End = Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE;
  return (Descriptor->PhysicalStart < Image->Base + Image->Size) && (End > Image->Base);
}

STATIC
VOID
PrintPages (
  IN CONST IMAGE_RANGE *Image
)
{
  EFI_MEMORY_DESCRIPTOR       *Map;
  UINTN                        MapSize;
  UINTN                        DescriptorSize;
  UINTN                        Offset;
  CONST EFI_MEMORY_DESCRIPTOR *Descriptor;
  EFI_MEMORY_ATTRIBUTES_TABLE *Table;
  UINTN                        Index;
  EFI_STATUS                   Status;

  Status = AppGetMemoryMap (&Map, &MapSize, &DescriptorSize);
  if (EFI_ERROR (Status)) {
    AppPrint ("memmap status=%x", Status);
  } else {
    for (Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
      Descriptor = (CONST EFI_MEMORY_DESCRIPTOR *)((CONST UINT8 *)Map + Offset);
      if (Overlaps (Image, Descriptor)) {
        PrintPlace ("memmap start=%a%x pages=%d type=%d attributes=%x", Image, Descriptor->PhysicalStart, Descriptor->NumberOfPages, Descriptor->Type, Descriptor->Attribute);
      }
    }

    AppFreePool (Map);
  }

  Table = FindMemoryAttributesTable ();
  if (Table == nullptr) {
    AppPrint ("no-mat");
    return;
  }

  AppPrint ("mat version=%d entries=%d", (UINT64)Table->Version, (UINT64)Table->NumberOfEntries);
  for (Index = 0; Index < Table->NumberOfEntries; Index++) {
    Descriptor = TableEntry (Table, Index);
    if (Overlaps (Image, Descriptor)) {
      PrintPlace ("mat start=%a%x pages=%d type=%d attributes=%x", Image, Descriptor->PhysicalStart, Descriptor->NumberOfPages, Descriptor->Type, Descriptor->Attribute);
    }
  }
}

extern "C" EFI_STATUS
  EFIAPI
  BriselProbeMain (
    IN EFI_HANDLE        ImageHandle,
    IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  CONST CHAR8               *Words[PROBE_MAX_WORDS];
  UINTN                      WordCount;
  UINTN                      Word;
  EFI_HANDLE                *Handles;
  UINTN                      Count;
  EFI_DEBUG_MASK_PROTOCOL   *DebugMask;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;
  IMAGE_RANGE                Image;
  UINT64                     ResetSystem;
  UINTN                      Level;
  UINT64                     Value;
  EFI_STATUS                 Status;

  AppInitialize (ImageHandle, SystemTable, "probe");
  WordCount = AppArguments (Words, PROBE_MAX_WORDS);

  Status = AppLocateHandles (&mDebugMaskProtocolGuid, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    AppPrint ("no debug mask protocol status=%x", Status);
    return Status;
  }

  if (Count != 1) {
    AppPrint ("debug mask protocol on %d handles", Count);
    AppFreePool (Handles);
    return EFI_ABORTED;
  }

  //
  // The protocol must sit on an image handle: the one the loaded image
  // protocol describes.
  //
  Status = SystemTable->BootServices->HandleProtocol (Handles[0], &mDebugMaskProtocolGuid, (VOID **)&DebugMask);
  if (!EFI_ERROR (Status)) {
    Status = SystemTable->BootServices->HandleProtocol (Handles[0], &mLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  }

  AppFreePool (Handles);
  if (EFI_ERROR (Status)) {
    AppPrint ("not an image handle status=%x", Status);
    return Status;
  }

  Image.Base = (UINT64)(UINTN)LoadedImage->ImageBase;
  Image.Size = LoadedImage->ImageSize;
  AppPrint ("image base=%x size=%x code-type=%d data-type=%d", Image.Base, Image.Size, (UINT64)LoadedImage->ImageCodeType, (UINT64)LoadedImage->ImageDataType);

  PrintFilePath (LoadedImage);

  ResetSystem = (UINT64)(UINTN)SystemTable->RuntimeServices->ResetSystem;
  if ((ResetSystem >= Image.Base) && (ResetSystem < Image.Base + Image.Size)) {
    AppPrint ("reset-system image+%x", ResetSystem - Image.Base);
  } else {
    AppPrint ("reset-system outside %x", ResetSystem);
  }

  for (Word = 1; Word < WordCount; Word++) {
    if (AppStringsEqual (Words[Word], "get")) {
      Level  = 0;
      Status = DebugMask->GetDebugMask (DebugMask, &Level);
      AppPrint ("mask revision=%x level=%x status=%x", (UINT64)DebugMask->Revision, (UINT64)Level, Status);
    } else if (AppStringsEqual (Words[Word], "set") && (Word + 1 < WordCount) && AppParseNumber (Words[Word + 1], &Value)) {
      Word++;
      Status = DebugMask->SetDebugMask (DebugMask, (UINTN)Value);
      AppPrint ("mask set %x status=%x", Value, Status);
    } else if (AppStringsEqual (Words[Word], "crc")) {
      AppPrint (
        "rt-crc stored=%x computed=%x",
        (UINT64)SystemTable->RuntimeServices->Hdr.CRC32,
        (UINT64)Crc32SkippingField ((CONST UINT8 *)SystemTable->RuntimeServices, SystemTable->RuntimeServices->Hdr.HeaderSize, 16)
      );
    } else if (AppStringsEqual (Words[Word], "pages")) {
      PrintPages (&Image);
    } else {
      AppPrint ("unknown word %a", Words[Word]);
      return EFI_INVALID_PARAMETER;
    }
  }

  return EFI_SUCCESS;
}
