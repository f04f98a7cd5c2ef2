// The program's own resources as bytes.
#pragma once

#include <windows.h>

// The bytes of resource `type`/`id` of this program, valid for the process's life; nullptr when
// it is missing or empty.
const void* ResourceBytes(const wchar_t* type, WORD id, DWORD* size);
