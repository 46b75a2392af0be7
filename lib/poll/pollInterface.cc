/*
 * The poll interface's forwarders: one process-wide table, installed by the program.
 */
#include "pollInterface.h"

namespace {

const PollImpl *gImpl;

} // namespace

void Poll_InstallImpl(const PollImpl *impl)
{
   gImpl = impl;
   if (impl != nullptr && impl->init != nullptr) {
      impl->init();
   }
}

void Poll_Exit(void)
{
   const PollImpl *impl = gImpl;
   if (impl != nullptr && impl->exit != nullptr) {
      impl->exit();
   }
   gImpl = nullptr;
}

void Poll_LoopTimeout(Bool loop, Bool *exitFlag, int classNum, int timeoutUS)
{
   if (gImpl != nullptr && gImpl->loopTimeout != nullptr) {
      gImpl->loopTimeout(loop, exitFlag, classNum, timeoutUS);
   }
}

void Poll_Loop(Bool loop, Bool *exitFlag, int classNum)
{
   Poll_LoopTimeout(loop, exitFlag, classNum, 1000000);
}

int Poll_Callback(uint32 classSet, int flags, PollerFunction f, void *clientData, int type,
                  intptr_t info, void *lock)
{
   if (gImpl == nullptr || gImpl->callback == nullptr) {
      return POLL_REFUSED;
   }
   return gImpl->callback(classSet, flags, f, clientData, type, info, lock);
}

Bool Poll_CallbackRemove(uint32 classSet, int flags, PollerFunction f, void *clientData,
                         int type)
{
   if (gImpl == nullptr || gImpl->callbackRemove == nullptr) {
      return FALSE;
   }
   return gImpl->callbackRemove(classSet, flags, f, clientData, type);
}

int Poll_CallbackDevice(PollerFunction f, void *clientData, int fd, Bool periodic)
{
   return Poll_Callback(POLL_CS_MAIN, periodic ? 7 : 6, f, clientData, POLL_DEVICE, fd,
                        nullptr);
}

Bool Poll_CallbackRemoveDevice(PollerFunction f, void *clientData, Bool periodic)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, periodic ? 3 : 2, f, clientData, POLL_DEVICE);
}

int Poll_CallbackTimer(PollerFunction f, void *clientData, int64 delayUS, Bool periodic,
                       void *lock)
{
   return Poll_Callback(POLL_CS_MAIN, periodic ? 3 : 2, f, clientData, POLL_REALTIME,
                        (intptr_t)delayUS, lock);
}

Bool Poll_CallbackRemoveTimer(PollerFunction f, void *clientData, Bool periodic)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, periodic ? 3 : 2, f, clientData, POLL_REALTIME);
}
