#pragma once
// Annotations of Microsoft's compiler that the ONNX Runtime headers use on Windows and
// MinGW does not define. Included ahead of every source that may include those headers.
#ifndef _Return_type_success_
#define _Return_type_success_(expr)
#endif
#ifndef _stdcall
#define _stdcall __stdcall
#endif
