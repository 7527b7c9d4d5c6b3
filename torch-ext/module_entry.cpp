// The module entry point, and the one unit that carries the module's name (VEXEL_MODULE_NAME,
// set by the build): a build of another name recompiles this file alone.
#include <Python.h>

#define VEXEL_STRINGIFY_(x) #x
#define VEXEL_STRINGIFY(x) VEXEL_STRINGIFY_(x)
#define VEXEL_CONCAT_(a, b) a##b
#define VEXEL_CONCAT(a, b) VEXEL_CONCAT_(a, b)

// The operator namespace, the module's name; constant-initialised, so the registration's static
// initialiser in another unit can read it.
extern const char vexel_module_name[];
const char vexel_module_name[] = VEXEL_STRINGIFY(VEXEL_MODULE_NAME);

static PyModuleDef vexel_module = {
    PyModuleDef_HEAD_INIT,
    vexel_module_name,
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

extern "C" PyMODINIT_FUNC VEXEL_CONCAT(PyInit_, VEXEL_MODULE_NAME)() {
  return PyModule_Create2(&vexel_module, 3);
}
