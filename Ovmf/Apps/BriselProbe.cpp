/** @file
  BriselProbe.efi: finds the loaded Brisel driver through the debug mask
  protocol on its image handle, then does what its words ask, in order:

    get          read the level through GetDebugMask
    set VALUE    change it through SetDebugMask
    pages        the memory map and memory attributes table entries that
                 overlap the driver's image
    split-mat    replace the memory attributes table with one that
                 describes the driver's image section by section

  It always first prints the image (from the loaded image protocol on the
  same handle) and where the runtime services table's ResetSystem entry
  points. Addresses inside the image are written image+OFFSET.

  Lines (each after "probe: "):
    image base=B size=S code-type=T data-type=T
    reset-system image+OFFSET | reset-system outside ADDRESS
    mask revision=R level=L | mask set VALUE status=S
    memmap start=image+OFFSET|ADDRESS pages=N type=T attributes=A
    mat version=V entries=N | mat start=image+OFFSET pages=N type=T attributes=A
    no-mat
    split-mat table=ADDRESS entries=N status=S
**/
#include "AppLib.h"

#include <Protocol/DebugMask.h>
#include <Protocol/LoadedImage.h>
#include <Uefi/UefiMemory.h>

STATIC EFI_GUID mDebugMaskProtocolGuid     = EFI_DEBUG_MASK_PROTOCOL_GUID;
STATIC EFI_GUID mLoadedImageProtocolGuid   = EFI_LOADED_IMAGE_PROTOCOL_GUID;
STATIC EFI_GUID mMemoryAttributesTableGuid = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;

#define PROBE_MAX_WORDS 16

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

//
// PE32+ layout (Microsoft's PE format): the offset of the PE signature at
// 0x3C, then the COFF header (section count at +6, optional header size at
// +20) and the section table, 40 bytes a section (virtual size at +8,
// virtual address at +12, characteristics at +36).
//
#define PE_HEADER_OFFSET          0x3C
#define COFF_NUMBER_OF_SECTIONS   (4 + 2)
#define COFF_OPTIONAL_HEADER_SIZE (4 + 16)
#define COFF_SECTION_TABLE        (4 + 20)
#define SECTION_HEADER_SIZE       40
#define SECTION_VIRTUAL_SIZE      8
#define SECTION_VIRTUAL_ADDRESS   12
#define SECTION_CHARACTERISTICS   36
#define SECTION_CNT_CODE          0x00000020u
#define SECTION_MEM_EXECUTE       0x20000000u
#define PE_MAX_SECTIONS           16
#define SPLIT_SPARE_ENTRIES       8

STATIC
UINT32
Read32 (
  IN CONST UINT8 *At
)
{
  return (UINT32)At[0] | ((UINT32)At[1] << 8) | ((UINT32)At[2] << 16) | ((UINT32)At[3] << 24);
}

//
// Appends one entry of Pages pages at Start to the table being built.
//
STATIC
VOID
AppendEntry (
  IN OUT EFI_MEMORY_ATTRIBUTES_TABLE *Table,
  IN CONST EFI_MEMORY_DESCRIPTOR     *Model,
  IN UINT64                           Start,
  IN UINT64                           Pages,
  IN UINT64                           Attribute
)
{
  EFI_MEMORY_DESCRIPTOR *Entry;

  if (Pages == 0) {
    return;
  }

  Entry                = TableEntry (Table, Table->NumberOfEntries++);
  *Entry               = *Model;
  Entry->PhysicalStart = Start;
  Entry->VirtualStart  = 0;
  Entry->NumberOfPages = Pages;
  Entry->Attribute     = Attribute;
}

//
// Installs a copy of the firmware's memory attributes table in which the
// entry that holds the driver's image is split as the firmware splits the
// runtime images it dispatches itself: the image's code sections read-only
// (EFI_MEMORY_RO), everything else of it, headers included, not executable
// (EFI_MEMORY_XP). The sections come from the image's own section table.
// The firmware builds its table once, before a driver loaded from the shell
// exists, and describes that driver's pages as the free runtime code pages
// they were: all of them not executable (Ovmf/README.md).
//
STATIC
EFI_STATUS
SplitMemoryAttributesTable (
  IN CONST IMAGE_RANGE *Image
)
{
  EFI_MEMORY_ATTRIBUTES_TABLE *Old;
  EFI_MEMORY_ATTRIBUTES_TABLE *New;
  EFI_MEMORY_DESCRIPTOR       *Entry;
  CONST UINT8                 *Pe;
  CONST UINT8                 *Section;
  UINTN                        Sections;
  UINTN                        Index;
  UINTN                        S;
  UINT64                       End;
  UINT64                       Offset;
  UINT64                       SectionStart;
  UINT64                       SectionEnd;
  UINT64                       Protection;
  UINT64                       Kept;
  UINTN                        Capacity;
  BOOLEAN                      Split;
  EFI_STATUS                   Status;

  Pe       = (CONST UINT8 *)(UINTN)Image->Base + Read32 ((CONST UINT8 *)(UINTN)Image->Base + PE_HEADER_OFFSET);
  Sections = (UINTN)(Pe[COFF_NUMBER_OF_SECTIONS] | (Pe[COFF_NUMBER_OF_SECTIONS + 1] << 8));
  Section  = Pe + COFF_SECTION_TABLE + (Pe[COFF_OPTIONAL_HEADER_SIZE] | (Pe[COFF_OPTIONAL_HEADER_SIZE + 1] << 8));
  if ((Pe[0] != 'P') || (Pe[1] != 'E') || (Sections > PE_MAX_SECTIONS)) {
    AppPrint ("split-mat not a PE image");
    return EFI_UNSUPPORTED;
  }

  //
  // Allocating runtime memory makes the firmware rebuild its table (and
  // free the old one), so the table is looked up after the allocation.
  // The size allows for the firmware's entries, the pieces of the one that
  // is split (before the image, the headers, each section and the gap
  // after it, after the image) and some spare.
  //
  Old = FindMemoryAttributesTable ();
  if (Old == nullptr) {
    AppPrint ("split-mat no-mat");
    return EFI_NOT_FOUND;
  }

  Capacity = Old->NumberOfEntries + 2 * Sections + 3 + SPLIT_SPARE_ENTRIES;
  Status   = ((EFI_ALLOCATE_POOL)gAppSystemTable->BootServices->AllocatePool) (
    EfiRuntimeServicesData,
    sizeof (*Old) + Capacity * Old->DescriptorSize,
    (VOID **)&New
  );
  if (EFI_ERROR (Status)) {
    AppPrint ("split-mat allocation status=%x", Status);
    return Status;
  }

  Old = FindMemoryAttributesTable ();
  if ((Old == nullptr) || (Old->NumberOfEntries + 2 * Sections + 3 > Capacity)) {
    AppFreePool (New);
    AppPrint ("split-mat the table changed");
    return EFI_ABORTED;
  }

  *New                 = *Old;
  New->NumberOfEntries = 0;
  Split                = FALSE;
  for (Index = 0; Index < Old->NumberOfEntries; Index++) {
    Entry = TableEntry (Old, Index);
    End   = Entry->PhysicalStart + Entry->NumberOfPages * EFI_PAGE_SIZE;
    if ((Entry->PhysicalStart > Image->Base) || (End < Image->Base + Image->Size)) {
      AppendEntry (New, Entry, Entry->PhysicalStart, Entry->NumberOfPages, Entry->Attribute);
      continue;
    }

    Split = TRUE;
    Kept  = Entry->Attribute & ~(EFI_MEMORY_RO | EFI_MEMORY_XP);
    AppendEntry (New, Entry, Entry->PhysicalStart, (Image->Base - Entry->PhysicalStart) / EFI_PAGE_SIZE, Entry->Attribute);
    Offset = 0;
    for (S = 0; S < Sections; S++, Section += SECTION_HEADER_SIZE) {
      SectionStart = Read32 (Section + SECTION_VIRTUAL_ADDRESS);
      SectionEnd   = (SectionStart + Read32 (Section + SECTION_VIRTUAL_SIZE) + EFI_PAGE_SIZE - 1) & ~(UINT64)(EFI_PAGE_SIZE - 1);
      Protection   = (Read32 (Section + SECTION_CHARACTERISTICS) & (SECTION_CNT_CODE | SECTION_MEM_EXECUTE)) != 0 ? EFI_MEMORY_RO : EFI_MEMORY_XP;
      AppendEntry (New, Entry, Image->Base + Offset, (SectionStart - Offset) / EFI_PAGE_SIZE, Kept | EFI_MEMORY_XP);
      AppendEntry (New, Entry, Image->Base + SectionStart, (SectionEnd - SectionStart) / EFI_PAGE_SIZE, Kept | Protection);
      Offset = SectionEnd;
    }

    AppendEntry (New, Entry, Image->Base + Offset, (Image->Size - Offset) / EFI_PAGE_SIZE, Kept | EFI_MEMORY_XP);
    AppendEntry (New, Entry, Image->Base + Image->Size, (End - Image->Base - Image->Size) / EFI_PAGE_SIZE, Entry->Attribute);
  }

  if (!Split) {
    AppFreePool (New);
    AppPrint ("split-mat no entry holds the image");
    return EFI_NOT_FOUND;
  }

  Status = ((EFI_INSTALL_CONFIGURATION_TABLE)gAppSystemTable->BootServices->InstallConfigurationTable) (&mMemoryAttributesTableGuid, New);
  AppPrint ("split-mat table=%x entries=%d status=%x", (UINT64)(UINTN)New, (UINT64)New->NumberOfEntries, Status);
  return Status;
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
    } else if (AppStringsEqual (Words[Word], "split-mat")) {
      Status = SplitMemoryAttributesTable (&Image);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    } else if (AppStringsEqual (Words[Word], "pages")) {
      PrintPages (&Image);
    } else {
      AppPrint ("unknown word %a", Words[Word]);
      return EFI_INVALID_PARAMETER;
    }
  }

  return EFI_SUCCESS;
}
