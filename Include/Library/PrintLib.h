/** @file
  The kit's ASCII print formatter.

  The text goes into a buffer of BufferSize bytes: at most BufferSize - 1
  characters and a terminating NUL; the rest of the text is cut off without
  notice. Each line feed of the format is written as carriage return and line
  feed; text inserted by a specifier is copied unchanged. Specifiers:
    %a   an ASCII string (CONST CHAR8 *); NULL is written <null string>
    %d   a signed decimal of a 32-bit value
    %r   a status (RETURN_STATUS) by its name, such as "Not Found"; a status
         without a name as eight upper-case hexadecimal digits of its low
         32 bits, an error with bit 31 set (0x8000000000000064: 80000064)
    %%   a percent sign
  Both routines return the number of characters written, without the NUL.
**/
#ifndef BRISEL_PRINT_LIB_H_
#define BRISEL_PRINT_LIB_H_

#include <Base.h>

UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);

#endif
