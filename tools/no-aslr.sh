# Sourced by the scripts that start Wine: sets no_aslr, the command prefix that starts a program
# without address-space randomization (empty where the system refuses it).
# Debian's Wine loader (at 0x7d000000) comes without the preloader that holds the low 2 GB before
# the C library places its heap, and the heap's randomized start, anywhere in the gigabyte above
# the loader, now and then covers the page Wine maps its shared user data at (0x7ffe0000): that
# process ends as it starts, with status 1, silently under WINEDEBUG=-all (about one start in a
# few thousand). Without randomization the heap starts right after the loader.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
