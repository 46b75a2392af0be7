// The baseline of the package tool's usage-run benchmark: a program that loads the core
// library (one call keeps the link) and exits.
#include "productState.h"

int
main()
{
   return ProductState_GetName() != nullptr ? 0 : 1;
}
