// Driver of the family; its card operations are not built yet.
#include "VORT_PKCS11_DriverStubs.h"

VORT_DRIVER_STUBS(JC)
