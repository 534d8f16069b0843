/* The implementation of stb_image, which Debian's Linux package ships as a library. */
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
