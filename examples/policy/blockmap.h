/* The map of blocked addresses and domains, shared by every connection. */
#ifndef POLICY_BLOCKMAP_H
#define POLICY_BLOCKMAP_H

#include <stddef.h>
#include <sys/types.h>

/* Names the map (without ".db"; relative to the working directory, which is
 * made part of it). 0, or -1 with the reason in why. */
int blockmap_name(const char *map, char *why, size_t size);

/* The map's file name, "NAME.db". */
const char *blockmap_file(void);

/* Opens the map now, as the effective user; 0 or a libqldb status. */
int blockmap_open(void);

/* Refuses a map whose file a later update would break: writable by group or
 * others, or, when root keeps it (root_updates), owned by anybody else. The
 * reason names the recipe that works, with the filter's group. 0, or -1. */
int blockmap_check_owner(int root_updates, gid_t filter_group, char *why, size_t size);

void blockmap_close(void);

/* Looks a recipient up as "user@domain", then "domain", then each parent
 * domain. 1 and the map's value (cut to size) when listed, 0 when not, -1
 * when the map cannot be read. */
int blockmap_recipient(const char *rcpt, char *reason, size_t size);

#endif
