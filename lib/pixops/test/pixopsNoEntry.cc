// A library in the scaler's place that lacks its entry point.
extern "C" __attribute__((visibility("default"))) int
pixops_version(void)
{
   return 2;
}
