// A program outside the project's build: it sees only the installed headers and library.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine_event.pb.h"
#include "resultset.h"

int main() {
    EventDbAction action;
    action.set_sqlid(42);
    action.set_sql("select 1");
    action.set_successful(true);
    const std::string wire = action.SerializeAsString();
    EventDbAction back;
    if (!back.ParseFromString(wire) || back.sqlid() != 42 || back.sql() != "select 1") {
        fprintf(stderr, "EventDbAction round trip failed\n");
        return 1;
    }
    google::protobuf::Arena arena;
    auto* onArena = google::protobuf::Arena::CreateMessage<EventDbAction>(&arena);
    onArena->CopyFrom(back);
    if (onArena->DebugString() != back.DebugString())
        return 1;

    halden_orvane::ResultSetCache& cache = halden_orvane::ResultSetCache::Default();
    cache.Init(4096);
    std::string hash;
    {
        halden_orvane::ResultSet rs(cache);
        rs.Append(wire.data(), wire.size());
        rs.Append("\nend", 4);
        halden_orvane::RESULTSET_READ_STATE st;
        halden_orvane::BYTE_BLOCK block;
        std::string read;
        while (rs.Read(block, st))
            read.append(block.data, block.len);
        if (read != wire + "\nend") {
            fprintf(stderr, "ResultSet read back differs\n");
            return 1;
        }
        hash = rs.GetHash();
    }
    if (hash.size() != 32 || cache.UsedPages() != 0)
        return 1;
    printf("consumer ok %s\n", hash.c_str());
    return 0;
}
