// Win32: the system functions that the media layer's Win32 objects call, named in one object that
// every program linking the layer links in: wineg++ builds a program's import list in one pass
// over the link line, and an archive member pulled on a later pass of the library group would
// otherwise call an import the list lacks.
#define NOMINMAX
#include <windows.h>

#include <bcrypt.h>
#include <mmsystem.h>
#include <sddl.h>

namespace {

// Nothing reads this array or calls through it; taking each address is what makes this object
// refer to the function. The used attribute is needed because the array has internal linkage and
// no reader, so the compiler could otherwise drop it and the references with it. The casts to
// const void* only let functions of different types share one array, and the order of the entries
// has no meaning. When a Win32 object of the media layer starts calling another system function,
// add it here under the exact name it is called by, including the W suffix.
__attribute__((used)) const void* const MediaImports[] = {
    reinterpret_cast<const void*>(&waveOutOpen),
    reinterpret_cast<const void*>(&waveOutClose),
    reinterpret_cast<const void*>(&waveOutPrepareHeader),
    reinterpret_cast<const void*>(&waveOutUnprepareHeader),
    reinterpret_cast<const void*>(&waveOutWrite),
    reinterpret_cast<const void*>(&waveOutGetDevCapsW),
    reinterpret_cast<const void*>(&waveOutGetNumDevs),
    reinterpret_cast<const void*>(&waveOutGetPitch),
    reinterpret_cast<const void*>(&waveOutSetPitch),
    reinterpret_cast<const void*>(&waveOutGetVolume),
    reinterpret_cast<const void*>(&waveOutSetVolume),
    reinterpret_cast<const void*>(&waveInOpen),
    reinterpret_cast<const void*>(&waveInClose),
    reinterpret_cast<const void*>(&waveInPrepareHeader),
    reinterpret_cast<const void*>(&waveInUnprepareHeader),
    reinterpret_cast<const void*>(&waveInAddBuffer),
    reinterpret_cast<const void*>(&waveInStart),
    reinterpret_cast<const void*>(&waveInStop),
    reinterpret_cast<const void*>(&waveInReset),
    reinterpret_cast<const void*>(&waveInGetNumDevs),
    reinterpret_cast<const void*>(&waveInGetDevCapsW),
    reinterpret_cast<const void*>(&mmioOpenW),
    reinterpret_cast<const void*>(&mmioClose),
    reinterpret_cast<const void*>(&mmioDescend),
    reinterpret_cast<const void*>(&mmioAscend),
    reinterpret_cast<const void*>(&mmioRead),
    reinterpret_cast<const void*>(&mmioSeek),
    reinterpret_cast<const void*>(&RegOpenKeyExW),
    reinterpret_cast<const void*>(&RegQueryValueExW),
    reinterpret_cast<const void*>(&RegCloseKey),
    reinterpret_cast<const void*>(&ExpandEnvironmentStringsW),
    reinterpret_cast<const void*>(&PostMessageW),
    reinterpret_cast<const void*>(&QueueUserWorkItem),
    reinterpret_cast<const void*>(&Beep),
    reinterpret_cast<const void*>(&CreateThread),
    reinterpret_cast<const void*>(&CreateEventW),
    reinterpret_cast<const void*>(&SetEvent),
    reinterpret_cast<const void*>(&ResetEvent),
    reinterpret_cast<const void*>(&GetCurrentThreadId),
    reinterpret_cast<const void*>(&WaitForMultipleObjects),
    reinterpret_cast<const void*>(&WaitForSingleObject),
    reinterpret_cast<const void*>(&CloseHandle),
    reinterpret_cast<const void*>(&OpenMutexW),
    reinterpret_cast<const void*>(&CreateMutexW),
    reinterpret_cast<const void*>(&ReleaseMutex),
    reinterpret_cast<const void*>(&OpenFileMappingW),
    reinterpret_cast<const void*>(&CreateFileMappingW),
    reinterpret_cast<const void*>(&MapViewOfFile),
    reinterpret_cast<const void*>(&UnmapViewOfFile),
    reinterpret_cast<const void*>(&OpenProcess),
    reinterpret_cast<const void*>(&TerminateProcess),
    reinterpret_cast<const void*>(&QueryFullProcessImageNameW),
    reinterpret_cast<const void*>(&CreateProcessW),
    reinterpret_cast<const void*>(&CreateFileW),
    reinterpret_cast<const void*>(&WriteFile),
    reinterpret_cast<const void*>(&DeleteFileW),
    reinterpret_cast<const void*>(&GetFileAttributesW),
    reinterpret_cast<const void*>(&GetModuleFileNameW),
    reinterpret_cast<const void*>(&OpenProcessToken),
    reinterpret_cast<const void*>(&GetTokenInformation),
    reinterpret_cast<const void*>(&ConvertSidToStringSidW),
    reinterpret_cast<const void*>(&ConvertStringSecurityDescriptorToSecurityDescriptorW),
    reinterpret_cast<const void*>(&LocalFree),
    reinterpret_cast<const void*>(&BCryptGenRandom),
};

}  // namespace
