/* MSVC's <new.h> is <new> under its C name. */
#pragma once
#include <new>
