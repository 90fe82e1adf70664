// The driver's PE32+ image, byte for byte as the build produced it. The
// build passes its path as BRISEL_DRIVER_IMAGE.
        .section .rodata.driverimage, "a"
        .balign 4096
        .globl  gDriverImage
gDriverImage:
        .incbin BRISEL_DRIVER_IMAGE
        .globl  gDriverImageEnd
gDriverImageEnd:
