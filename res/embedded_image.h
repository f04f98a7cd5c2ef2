// The update image built into the program.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" const uint8_t kestrix_image_begin[];
extern "C" const uint8_t kestrix_image_end[];

inline const uint8_t* EmbeddedImage() {
    return kestrix_image_begin;
}
inline size_t EmbeddedImageSize() {
    return static_cast<size_t>(kestrix_image_end - kestrix_image_begin);
}
