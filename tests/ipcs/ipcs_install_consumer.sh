#!/bin/sh
# ipcs_install_consumer.sh BUILD CONSUMER_C CC CXX "FLAGS": installs the IPC library
# from BUILD into a temporary prefix, builds CONSUMER_C (C) and a C++ user of the
# class headers against that prefix only, runs the C program, and checks that the
# library exports its interface and nothing of its own beyond it.
set -eu
build=$1 src=$2 cc=$3 cxx=$4 flags=$5
tmp=$(mktemp -d /tmp/orv_ipcs_install.XXXXXX)
trap 'rm -rf "$tmp"; rm -f /dev/shm/"$ORV_IPCS_NAMESPACE".*' EXIT
# Objects of this run stay apart from every other process's.
ORV_IPCS_NAMESPACE=orvc$$
export ORV_IPCS_NAMESPACE
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" --component orv_ipcs >/dev/null
for f in ipcs_api.h ipcs_types.h ipcs.h service_info.h Semaphore.h Shm.h IpcShm.h KeyManager.h Thread.h \
  IpcServer.h IpcClient.h; do
  [ -f "$prefix/include/orvane/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -f "$prefix/lib/liborv_ipcs.so" ] || { echo "not installed: lib/liborv_ipcs.so"; exit 1; }

cd "$tmp"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $flags -o consumer "$src" -I"$prefix/include/orvane" \
  -L"$prefix/lib" -lorv_ipcs -Wl,-rpath,"$prefix/lib"
./consumer
# Every installed class header compiles on its own.
for h in Semaphore Shm IpcShm KeyManager Thread IpcServer IpcClient; do
  printf '#include "%s.h"\n' "$h" >"$h.cpp"
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 -Wall -Wextra -Werror $flags -c -o "$h.o" "$h.cpp" -I"$prefix/include/orvane"
done

# Exported: the classes of the IPCS namespace and the plain functions, and
# nothing else of ours: every other symbol is a runtime template instantiation.
syms=$tmp/syms.txt
nm -DC --defined-only "$prefix/lib/liborv_ipcs.so" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' >"$syms"
for want in ipcs_start_server ipcs_stop_server ipcs_call_server ipcs_call_server_v2 \
  ipcs_get_server_list server_start_service_info_provider server_stop_service_info_provider \
  server_set_service_info server_get_service_info server_get_service_msg \
  server_get_service_latest_msg server_clear_service_info client_get_service_info \
  client_set_service_info client_send_service_msg client_broadcast_msg \
  client_get_service_name_list 'IPCS::KeyManager::register_me(char const*)' \
  'IPCS::IpcClient::call(' 'IPCS::IpcShm::Get(void*, unsigned long, bool)' \
  'IPCS::Semaphore::wait_ms(unsigned long long)' 'IPCS::Shm::Shm(' 'IPCS::Thread::loop('; do
  grep -qF "$want" "$syms" || { echo "not exported: $want"; exit 1; }
done
leaks=$(grep -vE '^(IPCS::(Semaphore|Shm|IpcShm|KeyManager|Thread|IpcServer|IpcClient)::|(ipcs|server|client)_[a-z_0-9]+$|std::|void std::|__gnu_cxx::|typeinfo|vtable|VTT|guard variable|__odr_asan\.|__asan_|__tsan_|_init$|_fini$|_edata$|_end$|__bss_start$)' "$syms" || true)
if [ -n "$leaks" ]; then
  echo "exported beyond the interface:"
  echo "$leaks"
  exit 1
fi
echo "ipcs install_consumer: ok"
