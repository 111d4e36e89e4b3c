#pragma once

namespace zelka {

// Conversations carry whole images, so opening or listing them allocates and
// frees many megabytes at a time. With glibc's defaults that memory goes back
// to the kernel after every operation and is faulted in again by the next one,
// which costs more than parsing the text. Keep blocks up to 32 MiB (the most glibc allows) in the heap
// and hand memory back only when more than 64 MiB lies free at its top.
// Called once at program start.
void tune_allocator_for_documents();

}  // namespace zelka
