/** @file
  Console lines, command-line words and boot service wrappers of our UEFI
  shell applications.
**/
#include "AppLib.h"

#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>

// Gives the shell applications a small runtime on top of the UEFI system table: line output,
// command-line splitting, number parsing, comparisons and boot service calls. AppInitialize stores
// the system table, image handle and name in three globals, and it has to run first because
// printing, argument reading and the boot service wrappers go through them. AppPrint builds a
// whole line in a stack buffer before one OutputString call. AppArguments cuts the load options
// into words inside a static buffer, which AppParseNumber and AppStringsEqual can then examine.
EFI_SYSTEM_TABLE *gAppSystemTable = nullptr;
EFI_HANDLE        gAppImageHandle = nullptr;
CONST CHAR8      *gAppName        = "";

STATIC EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

//
// Console lines are short; command lines of the shell too.
//
#define APP_LINE_LENGTH    160
#define APP_COMMAND_LENGTH 256

// Static because the pointers AppArguments hands out point into it. A second call overwrites the
// words of the first.
STATIC CHAR8 mCommandLine[APP_COMMAND_LENGTH];

//
// The compiler may turn loops and initialisers into calls of these two.
//
extern "C" VOID *
memset (
  VOID *Buffer,
  int   Value,
  UINTN Length
)
{
  // The volatile access keeps the compiler from recognising this loop as a memset and replacing it
  // with a call to itself.
  volatile UINT8 *Byte = (volatile UINT8 *)Buffer;

  while (Length-- > 0) {
    *Byte++ = (UINT8)Value;
  }

  return Buffer;
}

extern "C" VOID *
memcpy (
  VOID       *Destination,
  CONST VOID *Source,
  UINTN       Length
)
{
  // Volatile for the same reason as in memset. Bytes are copied from the lowest address up, so the
  // ranges must not overlap.
  volatile UINT8 *To   = (volatile UINT8 *)Destination;
  CONST UINT8    *From = (CONST UINT8 *)Source;

  while (Length-- > 0) {
    *To++ = *From++;
  }

  return Destination;
}

VOID
AppInitialize (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable,
  IN CONST CHAR8      *Name
)
{
  gAppImageHandle = ImageHandle;
  gAppSystemTable = SystemTable;
  gAppName        = Name;
}

typedef struct {
  // The three extra places hold the CR, LF and terminating zero that AppPrint adds without a
  // length check.
  CHAR16 Text[APP_LINE_LENGTH + 3];
  UINTN  Length;
} APP_LINE;

STATIC
VOID
LineAppend (
  IN OUT APP_LINE *Line,
  IN CHAR8         Char
)
{
  // Characters past the limit are dropped silently, so an overlong line is cut but still gets its
  // CR LF.
  if (Line->Length < APP_LINE_LENGTH) {
    // Going through UINT8 prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    Line->Text[Line->Length++] = (CHAR16)(UINT8)Char;
  }
}

STATIC
VOID
LineAppendString (
  IN OUT APP_LINE *Line,
  IN CONST CHAR8  *String
)
{
  while (*String != '\0') {
    LineAppend (Line, *String++);
  }
}

STATIC
VOID
LineAppendNumber (
  IN OUT APP_LINE *Line,
  IN UINT64        Value,
  IN UINT32        Base
)
{
  CHAR8 Digits[24];
  UINTN Count;

  Count = 0;
  // Digits come out lowest first, and the loop runs at least once so that zero prints as 0. For 31
  // in base 16 it stores f, then 1; the loop below reads them backwards, giving 0x1f. The longest
  // case, a UINT64 in decimal, needs 20 places.
  do {
    Digits[Count++] = "0123456789abcdef"[Value % Base];
    Value /= Base;
  } while (Value != 0);

  if (Base == 16) {
    LineAppendString (Line, "0x");
  }

  while (Count > 0) {
    LineAppend (Line, Digits[--Count]);
  }
}

VOID
AppPrint (
  IN CONST CHAR8 *Format,
  ...
)
{
  APP_LINE                         Line;
  VA_LIST                          Marker;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;

  Line.Length = 0;
  LineAppendString (&Line, gAppName);
  LineAppendString (&Line, ": ");

  VA_START (Marker, Format);
  for (; *Format != '\0'; Format++) {
    // A lone percent sign at the end of Format is printed as it is, since no letter follows it.
    if ((*Format != '%') || (Format[1] == '\0')) {
      LineAppend (&Line, *Format);
      continue;
    }

    Format++;
    switch (*Format) {
      case 'a':
        LineAppendString (&Line, VA_ARG (Marker, CONST CHAR8 *));
        break;
      case 'x':
        // Numbers are fetched as 64-bit values, so callers cast narrower arguments to UINT64.
        LineAppendNumber (&Line, VA_ARG (Marker, UINT64), 16);
        break;
      case 'd':
        LineAppendNumber (&Line, VA_ARG (Marker, UINT64), 10);
        break;
      default:
        // An unlisted letter is printed without its percent sign and consumes no argument; this is
        // also how %% yields a single percent sign.
        LineAppend (&Line, *Format);
        break;
    }
  }

  VA_END (Marker);

  Line.Text[Line.Length++] = u'\r';
  Line.Text[Line.Length++] = u'\n';
  Line.Text[Line.Length]   = 0;

  ConOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)gAppSystemTable->ConOut;
  ConOut->OutputString (ConOut, Line.Text);
}

UINTN
AppArguments (
  OUT CONST CHAR8 **Words,
  IN UINTN          MaxWords
)
{
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;
  CONST CHAR16              *Options;
  UINTN                      Length;
  UINTN                      Index;
  UINTN                      Count;
  BOOLEAN                    InWord;

  if (EFI_ERROR (gAppSystemTable->BootServices->HandleProtocol (gAppImageHandle, &mLoadedImageProtocolGuid, (VOID **)&LoadedImage))) {
    return 0;
  }

  //
  // The shell passes the whole command line as UCS-2 text.
  //
  Options = (CONST CHAR16 *)LoadedImage->LoadOptions;
  // LoadOptionsSize counts bytes: 24 bytes are 12 characters. An image without options yields no
  // words.
  Length  = Options == nullptr ? 0 : LoadedImage->LoadOptionsSize / sizeof (CHAR16);
  // Keeps one place for the terminator, so at most 255 characters are used.
  if (Length >= APP_COMMAND_LENGTH) {
    Length = APP_COMMAND_LENGTH - 1;
  }

  for (Index = 0; Index < Length && Options[Index] != 0; Index++) {
    mCommandLine[Index] = Options[Index] < 0x80 ? (CHAR8)Options[Index] : '?';
  }

  mCommandLine[Index] = '\0';

  Count  = 0;
  InWord = FALSE;
  for (Index = 0; mCommandLine[Index] != '\0'; Index++) {
    // Each separator becomes a terminator, which ends the preceding word in place. Quotes have no
    // special meaning. Once MaxWords is reached, later words are ignored, but separators are still
    // cut, so the last stored word ends correctly.
    if ((mCommandLine[Index] == ' ') || (mCommandLine[Index] == '\t')) {
      mCommandLine[Index] = '\0';
      InWord              = FALSE;
    } else if (!InWord && (Count < MaxWords)) {
      Words[Count++] = &mCommandLine[Index];
      InWord         = TRUE;
    }
  }

  return Count;
}

BOOLEAN
AppParseNumber (
  IN CONST CHAR8 *Text,
  OUT UINT64     *Value
)
{
  UINT64 Result;
  UINT32 Base;
  UINT32 Digit;

  Base = 10;
  if ((Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'))) {
    Base = 16;
    Text += 2;
  }

  // Rejects empty text as well as a bare 0x prefix.
  if (*Text == '\0') {
    return FALSE;
  }

  // Each digit shifts the earlier ones up by one place: 0x1F gives 1, then 1 * 16 + 15 = 31. Value
  // is written only after the whole text has been accepted.
  for (Result = 0; *Text != '\0'; Text++) {
    if ((*Text >= '0') && (*Text <= '9')) {
      Digit = (UINT32)(*Text - '0');
    } else if ((Base == 16) && (*Text >= 'a') && (*Text <= 'f')) {
      Digit = (UINT32)(*Text - 'a' + 10);
    } else if ((Base == 16) && (*Text >= 'A') && (*Text <= 'F')) {
      Digit = (UINT32)(*Text - 'A' + 10);
    } else {
      return FALSE;
    }

    if (Digit >= Base) {
      return FALSE;
    }

    Result = Result * Base + Digit;
  }

  *Value = Result;
  return TRUE;
}

BOOLEAN
AppStringsEqual (
  IN CONST CHAR8 *Left,
  IN CONST CHAR8 *Right
)
{
  while ((*Left != '\0') && (*Left == *Right)) {
    Left++;
    Right++;
  }

  // The loop stops at the first difference or at the end of Left, so this holds only if both
  // strings ended together: "get" against "gets" compares the terminator with s and gives FALSE.
  return *Left == *Right;
}

BOOLEAN
AppGuidsEqual (
  IN CONST EFI_GUID *Left,
  IN CONST EFI_GUID *Right
)
{
  CONST UINT8 *L;
  CONST UINT8 *R;
  UINTN        Index;

  L = (CONST UINT8 *)Left;
  R = (CONST UINT8 *)Right;
  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (L[Index] != R[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

EFI_STATUS
AppLocateHandles (
  IN EFI_GUID     *Protocol,
  OUT UINTN       *Count,
  OUT EFI_HANDLE **Handles
)
{
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;

  LocateHandleBuffer = (EFI_LOCATE_HANDLE_BUFFER)gAppSystemTable->BootServices->LocateHandleBuffer;
  return LocateHandleBuffer (ByProtocol, Protocol, nullptr, Count, Handles);
}

VOID
AppFreePool (
  IN VOID *Buffer
)
{
  ((EFI_FREE_POOL)gAppSystemTable->BootServices->FreePool) (Buffer);
}

EFI_STATUS
AppGetMemoryMap (
  OUT EFI_MEMORY_DESCRIPTOR **Map,
  OUT UINTN                  *MapSize,
  OUT UINTN                  *DescriptorSize
)
{
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL  AllocatePool;
  EFI_STATUS         Status;
  UINTN              MapKey;
  UINT32             DescriptorVersion;

  GetMemoryMap = (EFI_GET_MEMORY_MAP)gAppSystemTable->BootServices->GetMemoryMap;
  AllocatePool = (EFI_ALLOCATE_POOL)gAppSystemTable->BootServices->AllocatePool;

  *Map     = nullptr;
  *MapSize = 0;
  // Asking with a size of zero is meant to fail with EFI_BUFFER_TOO_SMALL, which reports the
  // needed size and the descriptor size. Any other status goes back to the caller with no buffer
  // allocated.
  Status   = GetMemoryMap (MapSize, nullptr, &MapKey, DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  //
  // Room for the descriptors that the allocation itself may add.
  //
  *MapSize += 4 * *DescriptorSize;
  Status = AllocatePool (EfiBootServicesData, *MapSize, (VOID **)Map);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // MapSize goes in as the buffer's capacity and comes back as the bytes actually filled. Callers
  // step by DescriptorSize, which may exceed the structure's own size. MapKey is not passed on.
  Status = GetMemoryMap (MapSize, *Map, &MapKey, DescriptorSize, &DescriptorVersion);
  if (EFI_ERROR (Status)) {
    AppFreePool (*Map);
    *Map = nullptr;
  }

  return Status;
}
