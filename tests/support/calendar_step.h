/* The calendar clock of a test program, stepped (calendar_step.c). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the calendar clock of this process by `seconds` (negative: back). */
void calendar_step(int64_t seconds);

#ifdef __cplusplus
}
#endif
