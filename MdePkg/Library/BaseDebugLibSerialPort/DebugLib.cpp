/** @file
  Debug library on the serial console: messages filtered by the run-time
  print level, and assertion reports, written unfiltered, followed by a code
  on the diagnostic port and, as the debug property mask says, a breakpoint
  or a dead loop at boot time; after exit from boot services neither.

  The library keeps no state: each call formats into a buffer on its own
  stack, and calls no boot or runtime service, so the message path works
  after exit from boot services as well. Output does not wait for the
  constructor: a message issued before it has run goes to the console in
  whatever state the console is.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>
#include <Library/UefiRuntimeLib.h>

#include "DebugLibInternal.h"

//
// Formats a message into Buffer; a NULL format gives an empty text.
//
STATIC
UINTN
FormatMessage (
  OUT CHAR8      *Buffer,
  IN CONST CHAR8 *Format,
  IN VA_LIST      VaListMarker
)
{
  if (Format == NULL) {
    Buffer[0] = '\0';
    return 0;
  }

  return AsciiVSPrint (Buffer, DEBUG_MESSAGE_BUFFER_SIZE, Format, VaListMarker);
}

VOID
  EFIAPI
  DebugVPrint (
    IN UINTN        ErrorLevel,
    IN CONST CHAR8 *Format,
    IN VA_LIST      VaListMarker
  )
{
  CHAR8   Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  BOOLEAN Formatted;
  UINTN   Length;
  UINT32  PrintLevel;

  ASSERT (Format != NULL);

  //
  // The hook sees the messages of its levels whatever the print level. A
  // message is formatted at most once, and one that neither the hook nor
  // the print level wants is not formatted at all.
  //
  Formatted = FALSE;
  if ((ErrorLevel & DEBUG_MESSAGE_HOOK_LEVELS) != 0) {
    Length = FormatMessage (Buffer, Format, VaListMarker);
    DebugMessageHook (Buffer, Length);
    Formatted = TRUE;
  }

  PrintLevel = GetDebugPrintErrorLevel ();
  if ((ErrorLevel & (UINTN)PrintLevel) == 0) {
    return;
  }

  if (!Formatted) {
    FormatMessage (Buffer, Format, VaListMarker);
  }

  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));
}

VOID
  EFIAPI
  DebugPrint (
    IN UINTN        ErrorLevel,
    IN CONST CHAR8 *Format,
    ...
  )
{
  VA_LIST Marker;

  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

VOID
  EFIAPI
  DebugAssert (
    IN CONST CHAR8 *FileName,
    IN UINTN        LineNumber,
    IN CONST CHAR8 *Description
  )
{
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];

  //
  // No level filter and no hook: a report is always written.
  //
  AsciiSPrint (Buffer, sizeof (Buffer), "ASSERT [%a] %a(%d): %a\n", gEfiCallerBaseName, FileName, LineNumber, Description);
  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));

  IoWrite8 (DEBUG_ASSERT_CODE_PORT, DEBUG_ASSERT_CODE);

  //
  // Under the operating system nobody debugs the firmware: a breakpoint
  // there is a crash of the kernel's reset path, and a dead loop hangs it.
  // The report stands and the caller carries on.
  //
  if (EfiAtRuntime ()) {
    return;
  }

  if ((FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
  } else if ((FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop ();
  }
}

//
// Second constructor of the driver: sets up the serial console.
//
RETURN_STATUS
EFIAPI
BaseDebugLibSerialPortConstructor (
  VOID
)
{
  return SerialPortInitialize ();
}
