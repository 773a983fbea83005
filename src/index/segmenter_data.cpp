// The compiled-in segmenter data (dictionary and model), made at build time from the
// installed jieba package by gen_segmenter_data.py.
__asm__(
    ".section .rodata\n"
    ".global zentho_segmenter_blob\n"
    ".global zentho_segmenter_blob_end\n"
    ".balign 16\n"
    "zentho_segmenter_blob:\n"
    ".incbin \"" ZENTHO_SEGMENTER_BLOB "\"\n"
    "zentho_segmenter_blob_end:\n"
    ".byte 0\n"
    ".previous\n");
