#!/bin/sh
# install_consumer.sh BUILD CONSUMER_CPP CXX "FLAGS": installs the model library from BUILD
# into a temporary prefix, builds CONSUMER_CPP against that prefix only (pkg-config),
# runs it, and checks that the library exports its interface and nothing of its own
# beyond it.
set -eu
build=$1 src=$2 cxx=$3 flags=$4
. "${0%/*}/../support/prerequisite.sh"
command -v pkg-config >/dev/null || skip_missing pkg-config
tmp=$(mktemp -d /tmp/orv_model_install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" --component orv_model >/dev/null
# The utility library is installed on its own; here it is taken from the build.
cp "$build"/lib/liborv_util.so* "$prefix/lib/"
for f in include/orvane/engine_event.pb.h include/orvane/agent_event.pb.h \
  include/orvane/resultset.h include/orvane/user.h include/orvane/orv_model_api.h \
  include/orvane/engine_event.proto include/orvane/agent_event.proto \
  include/orvane/utilif/IpAddress.h lib/liborv_model.so lib/pkgconfig/orv_model.pc; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# No include path or definition of the project's build may leak into the consumer.
cd "$tmp"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -Wall -Werror $flags -o consumer "$src" \
  $(pkg-config --cflags --libs orv_model) -Wl,-rpath,"$prefix/lib"
./consumer
# The user identity header needs C++20 (the address types compare with <=>).
printf '#include "user.h"\n#include "EventHttpActionEx.h"\nint main() { halden_orvane::UserUid u; u.Set(1, 2, "x"); return u.GetHashCode() == 0; }\n' >user.cpp
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Werror $flags -o user user.cpp $(pkg-config --cflags --libs orv_model) \
  -Wl,-rpath,"$prefix/lib"
./user

# Exported: the message classes, the store, the identity and the helpers...
syms=$tmp/syms.txt
nm -DC --defined-only "$prefix/lib/liborv_model.so" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' >"$syms"
for want in 'EventDbAction::EventDbAction(' 'EventPacketFrameV1::ByteSizeLong() const' \
  'halden_orvane::ResultSet::Append(char const*, unsigned long)' \
  'halden_orvane::ResultSetCache::Default()' 'halden_orvane::UserUid::GetHashCode() const' \
  'EventHttpActionEx::GetUrl' 'GetBizName[abi:cxx11](EventBizAction const*)' \
  'halden_orvane::user_generate_name[abi:cxx11](halden_orvane::UserNode const*, int)' \
  'google::protobuf::Arena::CreateMaybeMessage<EventDbAction>' \
  'descriptor_table_engine_5fevent_2eproto'; do
  grep -qF "$want" "$syms" || { echo "not exported: $want"; exit 1; }
done
# ...and nothing else of ours: every other symbol is a runtime template instantiation.
leaks=$(grep -vE '^(Event[A-Za-z0-9]+|halden_orvane::|GetBizName|descriptor_table_|TableStruct_|_Event[A-Za-z0-9]+_default_instance_|google::protobuf::|std::|__gnu_cxx::|typeinfo|vtable|VTT|guard variable|__odr_asan\.|__asan_|__tsan_|_init$|_fini$|_edata$|_end$|__bss_start$)' "$syms" || true)
if [ -n "$leaks" ]; then
  echo "exported beyond the interface:"
  echo "$leaks"
  exit 1
fi
echo "install_consumer: ok"
