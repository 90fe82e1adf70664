/** @file
  The debug library interface: messages at a level, assertion reports, and
  the enable tests that the macros below evaluate at every calling site.

  The macros have four calling-site forms:
    DEBUG ((Level, Format, ...))   a message, when messages are enabled and
                                   Level passes the build-time level filter;
    ASSERT (Expression)            a report with the expression's text, when
                                   assertions are enabled and it is false;
    ASSERT_EFI_ERROR (Status)      for an error status: the status line at
    ASSERT_RETURN_ERROR (Status)   DEBUG_ERROR, then the report.
  A calling site carries on after DebugAssert returns.

  The enable tests read the module's fixed configuration values (its
  AutoGen.h), so a calling site decides them at compile time. A message that
  the settled print level rejects, and that the message hook does not take,
  ends at the calling site: a test of the settled level and a branch.
**/
#ifndef BRISEL_DEBUG_LIB_H_
#define BRISEL_DEBUG_LIB_H_

#include <Base.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PcdLib.h>

//
// Message levels.
//
#define DEBUG_INIT          0x00000001
#define DEBUG_WARN          0x00000002
#define DEBUG_LOAD          0x00000004
#define DEBUG_FS            0x00000008
#define DEBUG_POOL          0x00000010
#define DEBUG_PAGE          0x00000020
#define DEBUG_INFO          0x00000040
#define DEBUG_DISPATCH      0x00000080
#define DEBUG_VARIABLE      0x00000100
#define DEBUG_BM            0x00000400
#define DEBUG_BLKIO         0x00001000
#define DEBUG_NET           0x00004000
#define DEBUG_UNDI          0x00010000
#define DEBUG_LOADFILE      0x00020000
#define DEBUG_EVENT         0x00080000
#define DEBUG_GCD           0x00100000
#define DEBUG_CACHE         0x00200000
#define DEBUG_VERBOSE       0x00400000
#define DEBUG_MANAGEABILITY 0x00800000
#define DEBUG_ERROR         0x80000000

//
// Bits of the debug property mask.
//
#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED      0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED       0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED        0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED      0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED   0x20

//
// Messages of these levels (DEBUG_ERROR, DEBUG_INFO, DEBUG_WARN) go to the
// message hook, whatever the print level.
//
#define DEBUG_MESSAGE_HOOK_LEVELS (DEBUG_ERROR | DEBUG_INFO | DEBUG_WARN)

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
VOID EFIAPI DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST VaListMarker);
VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

STATIC inline BOOLEAN
  EFIAPI
  DebugAssertEnabled (
    VOID
  )
{
  return (FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}

STATIC inline BOOLEAN
  EFIAPI
  DebugPrintEnabled (
    VOID
  )
{
  return (FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}

STATIC inline BOOLEAN
  EFIAPI
  DebugPrintLevelEnabled (
    IN CONST UINTN ErrorLevel
  )
{
  return (ErrorLevel & FixedPcdGet32 (PcdFixedDebugPrintErrorLevel)) != 0;
}

//
// Whether a message that passed the enable tests goes on to DebugPrint: when
// its level selects the message hook (the hook sees it whatever the print
// level), when it has no format (DebugPrint reports that), and otherwise
// unless the settled print level rejects it. With a constant level and a
// literal format the first two tests fold away at compile time.
//
STATIC inline BOOLEAN
DebugMessageWanted (
  IN CONST UINTN  ErrorLevel,
  IN CONST CHAR8 *Format
)
{
  return ((ErrorLevel & DEBUG_MESSAGE_HOOK_LEVELS) != 0) || (Format == NULL) || !DebugPrintLevelRejects (ErrorLevel);
}

#define _ASSERT(Expression) DebugAssert (__FILE__, __LINE__, #Expression)

#define _DEBUG_PRINT(PrintLevel, Format, ...)                                                        \
  do {                                                                                               \
    CONST CHAR8 *BriselDebugFormat = (Format);                                                       \
    if (DebugPrintLevelEnabled (PrintLevel) && DebugMessageWanted (PrintLevel, BriselDebugFormat)) { \
      DebugPrint (PrintLevel, BriselDebugFormat, ##__VA_ARGS__);                                     \
    }                                                                                                \
  } while (FALSE)

#define _DEBUG(Expression) _DEBUG_PRINT Expression

#define DEBUG(Expression)       \
  do {                          \
    if (DebugPrintEnabled ()) { \
      _DEBUG (Expression);      \
    }                           \
  } while (FALSE)

//
// The expression is passed on to _ASSERT so that its text is the one the
// preprocessor spells after expansion ("gBS != ((void *) 0)").
//
#define ASSERT(Expression)       \
  do {                           \
    if (DebugAssertEnabled ()) { \
      if (!(Expression)) {       \
        _ASSERT (Expression);    \
      }                          \
    }                            \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                             \
  do {                                                                                \
    if (DebugAssertEnabled ()) {                                                      \
      if (EFI_ERROR (StatusParameter)) {                                              \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter)); \
        DebugAssert (__FILE__, __LINE__, "!EFI_ERROR (" #StatusParameter ")");        \
      }                                                                               \
    }                                                                                 \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                             \
  do {                                                                                   \
    if (DebugAssertEnabled ()) {                                                         \
      if (RETURN_ERROR (StatusParameter)) {                                              \
        DEBUG ((DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter)); \
        DebugAssert (__FILE__, __LINE__, "!RETURN_ERROR (" #StatusParameter ")");        \
      }                                                                                  \
    }                                                                                    \
  } while (FALSE)

#endif
