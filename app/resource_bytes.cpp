#include "app/resource_bytes.h"

#include "framework/dialog.h"

const void* ResourceBytes(const wchar_t* type, WORD id, DWORD* size) {
    HMODULE module = AfxGetResourceHandle();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!found) return nullptr;
    *size = SizeofResource(module, found);
    HGLOBAL loaded = *size ? LoadResource(module, found) : nullptr;
    return loaded ? LockResource(loaded) : nullptr;
}
