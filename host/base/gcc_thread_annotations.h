// Included first (-include) by the g++ builds of code annotated with
// libbase's thread annotations. The macros give clang's attributes to every
// compiler; g++ knows none of them, warns on each and cannot parse their
// arguments (members declared later, `a[i].mutex`, `Class::member`). Here
// they expand to nothing; the header's own include guard keeps them so.
// clang, the platform's compiler, checks them (the clang-tsa preset).
#pragma once

#include <android-base/thread_annotations.h>

#undef THREAD_ANNOTATION_ATTRIBUTE__
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
