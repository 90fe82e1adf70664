/** @file
  Basic types, calling convention, status codes and helper macros shared by
  every module, library and the simulator. Written for this project from the
  UEFI specification's data type definitions (UEFI 2.10, section 2.3).
**/
#ifndef BRISEL_BASE_H_
#define BRISEL_BASE_H_

//
// Fixed-width types. The driver is built for x86-64 only: UINTN is 64 bits.
//
typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef signed short       INT16;
typedef unsigned int       UINT32;
typedef signed int         INT32;
typedef unsigned long long UINT64;
typedef signed long long   INT64;
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef unsigned char      BOOLEAN;
typedef char               CHAR8;
typedef char16_t           CHAR16;
typedef void               VOID;

static_assert (sizeof (UINT8) == 1 && sizeof (UINT16) == 2 && sizeof (UINT32) == 4 && sizeof (UINT64) == 8, "fixed-width types");
static_assert (sizeof (UINTN) == sizeof (VOID *), "UINTN is pointer sized");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is UCS-2");

#define TRUE  ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))

//
// Assertion reports quote their expression after expansion, so NULL is
// spelt as the reports show it, and the formatter leaves it so.
//
#ifndef NULL
// clang-format off
#define NULL  ((void *) 0)
// clang-format on
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST  const
#define STATIC static

//
// Every interface that crosses a module boundary uses the Microsoft x64
// calling convention, on the image build (where it is the native ABI) and on
// the host build alike, so that protocol records and service tables have one
// layout and one way of being called everywhere.
//
#if defined(_WIN32)
#define EFIAPI
#else
#define EFIAPI __attribute__ ((ms_abi))
#endif

//
// Variable argument lists for EFIAPI functions. On the host build the lists
// must be the Microsoft kind, because the variadic functions are ms_abi.
//
#if defined(_WIN32)
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)        __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker)              __builtin_va_end (Marker)
#define VA_COPY(Dest, Start)        __builtin_va_copy (Dest, Start)
#else
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)        __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker)              __builtin_ms_va_end (Marker)
#define VA_COPY(Dest, Start)        __builtin_ms_va_copy (Dest, Start)
#endif

//
// The host build of a driver is a shared object that shows the simulator
// only its entry point, its connector attach routine and its patchable
// values; those carry this mark. It means nothing in the image build.
//
#if defined(BRISEL_HOST_BUILD)
#define BRISEL_HOST_EXPORT __attribute__ ((visibility ("default")))
#else
#define BRISEL_HOST_EXPORT
#endif

#define OFFSET_OF(TYPE, Field) ((UINTN) __builtin_offsetof(TYPE, Field))
#define ARRAY_SIZE(Array)      (sizeof (Array) / sizeof ((Array)[0]))

#define BIT0  0x00000001u
#define BIT1  0x00000002u
#define BIT2  0x00000004u
#define BIT3  0x00000008u
#define BIT4  0x00000010u
#define BIT5  0x00000020u
#define BIT6  0x00000040u
#define BIT7  0x00000080u
#define BIT8  0x00000100u
#define BIT13 0x00002000u
#define BIT15 0x00008000u
#define BIT31 0x80000000u
#define BIT63 0x8000000000000000ull

//
// Status codes of the base libraries. The top bit marks an error; the error
// numbers are those of the UEFI specification, appendix D.
//
typedef UINTN RETURN_STATUS;

#define MAX_BIT                    0x8000000000000000ull
#define ENCODE_ERROR(StatusCode)   ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))
#define RETURN_ERROR(StatusCode)   (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define RETURN_SUCCESS              ((RETURN_STATUS)0)
#define RETURN_LOAD_ERROR           ENCODE_ERROR (1)
#define RETURN_INVALID_PARAMETER    ENCODE_ERROR (2)
#define RETURN_UNSUPPORTED          ENCODE_ERROR (3)
#define RETURN_BAD_BUFFER_SIZE      ENCODE_ERROR (4)
#define RETURN_BUFFER_TOO_SMALL     ENCODE_ERROR (5)
#define RETURN_NOT_READY            ENCODE_ERROR (6)
#define RETURN_DEVICE_ERROR         ENCODE_ERROR (7)
#define RETURN_WRITE_PROTECTED      ENCODE_ERROR (8)
#define RETURN_OUT_OF_RESOURCES     ENCODE_ERROR (9)
#define RETURN_VOLUME_CORRUPTED     ENCODE_ERROR (10)
#define RETURN_VOLUME_FULL          ENCODE_ERROR (11)
#define RETURN_NO_MEDIA             ENCODE_ERROR (12)
#define RETURN_MEDIA_CHANGED        ENCODE_ERROR (13)
#define RETURN_NOT_FOUND            ENCODE_ERROR (14)
#define RETURN_ACCESS_DENIED        ENCODE_ERROR (15)
#define RETURN_NO_RESPONSE          ENCODE_ERROR (16)
#define RETURN_NO_MAPPING           ENCODE_ERROR (17)
#define RETURN_TIMEOUT              ENCODE_ERROR (18)
#define RETURN_NOT_STARTED          ENCODE_ERROR (19)
#define RETURN_ALREADY_STARTED      ENCODE_ERROR (20)
#define RETURN_ABORTED              ENCODE_ERROR (21)
#define RETURN_ICMP_ERROR           ENCODE_ERROR (22)
#define RETURN_TFTP_ERROR           ENCODE_ERROR (23)
#define RETURN_PROTOCOL_ERROR       ENCODE_ERROR (24)
#define RETURN_INCOMPATIBLE_VERSION ENCODE_ERROR (25)
#define RETURN_SECURITY_VIOLATION   ENCODE_ERROR (26)
#define RETURN_CRC_ERROR            ENCODE_ERROR (27)
#define RETURN_END_OF_MEDIA         ENCODE_ERROR (28)
#define RETURN_END_OF_FILE          ENCODE_ERROR (31)
#define RETURN_INVALID_LANGUAGE     ENCODE_ERROR (32)
#define RETURN_COMPROMISED_DATA     ENCODE_ERROR (33)

#define RETURN_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define RETURN_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define RETURN_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define RETURN_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)
#define RETURN_WARN_STALE_DATA       ENCODE_WARNING (5)

//
// 128-bit GUID, laid out as the UEFI specification gives it (appendix A).
//
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} GUID;

static_assert (sizeof (GUID) == 16, "GUID is 128 bits");

#endif
