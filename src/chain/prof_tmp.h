/*
 * Sums elapsed milliseconds and calls per name: a T adds its lifetime to one shared map, which
 * dump prints to stderr and empties.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
namespace klov::prof {
inline bool on = false;
struct Acc { std::map<std::string, std::pair<double,long>> m; void dump(){ for (auto& [k,v]: m) std::fprintf(stderr, "PROF %-28s %9.2f ms total %6ld calls %8.3f ms/call\n", k.c_str(), v.first, v.second, v.first/double(v.second)); m.clear();} };
inline Acc& acc(){ static Acc a; return a; }
struct T { const char* n; std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  /* The switch is read at scope exit, so a scope entered before it turned on still counts in full. */
  ~T(){ if(!on) return; auto& e = acc().m[n]; e.first += std::chrono::duration<double,std::milli>(std::chrono::steady_clock::now()-t).count(); e.second++; } };
}
