/* A test plug-in without any entry point. */
static int unused;

int *
EmptyPluginData(void)
{
   return &unused;
}
