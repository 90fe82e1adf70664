# This board's configuration values: the default of every variant.

# Debug library: assertions and messages on, breakpoint after an assertion
# report (bits 0, 1, 4; bits 2 and 3 are set and unused).
brisel_pcd(PcdDebugPropertyMask            FIXED   UINT8    0x1F)
# Level filter applied at the calling sites.
brisel_pcd(PcdFixedDebugPrintErrorLevel    FIXED   UINT32   0xFFFFFFFF)
# Initial print level and the fallback level used without a configuration
# table; both live in writable data and can be patched in the built image.
brisel_pcd(PcdDebugPrintErrorLevel         PATCH   UINT32   0)
brisel_pcd(PcdDebugPrintErrorLevelNoTable  PATCH   UINT64   0)
# Whether a cold reset is a full reset (power cycle): dynamic, token 313.
brisel_pcd(PcdColdResetFullReset           DYNAMIC BOOLEAN  313)
