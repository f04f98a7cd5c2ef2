/* The update image, built into the command-line program. */
#if defined(__USER_LABEL_PREFIX_UNDERSCORE__) || (defined(_WIN32) && !defined(_WIN64))
#define SYM(x) _##x
#else
#define SYM(x) x
#endif
#if defined(_WIN32)
    .section .rdata,"dr"
#else
    .section .rodata
#endif
    .balign 16
    .globl SYM(kestrix_image_begin)
    .globl SYM(kestrix_image_end)
SYM(kestrix_image_begin):
    .incbin KESTRIX_IMAGE_PATH
SYM(kestrix_image_end):
#if defined(__linux__)
    .section .note.GNU-stack,"",%progbits
#endif
