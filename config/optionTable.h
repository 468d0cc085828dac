#pragma once
// Every configuration key, written once. Each row generates the storage, the
// accessor, the six map operations and the option-map entry of its key.
//
// X(key, type, default, flags)
//   type:    t_int (signed 32-bit), t_size (unsigned 32-bit), t_double,
//            t_bool, t_text
//   flags:   OPT_DEFERRED  run-time changes go to the override map
//            OPT_INDEXED   one of the eight historically indexed stream keys
//            OPT_FILENAME  the loader applies the unique token and turns
//                          backslashes into "/"
//            OPT_YESNO     the loader reads "yes"/"no" as "1"/"0"
//
// Registration order follows the catalogue; the option map itself is ordered
// by key, so this order has no visible effect.

#define MV_CONFIG_GLOBAL_OPTIONS(X)                                   \
    X(configrewrite, t_size, 0, 0)                                    \
    X(log, t_bool, 1, OPT_DEFERRED)                                   \
    X(screenlog, t_bool, 1, OPT_DEFERRED)                             \
    X(logfile, t_text, "/tmp/mv_serv.log", OPT_FILENAME)              \
    X(logrotates, t_int, 5, 0)                                        \
    X(logarchive, t_bool, 0, 0)                                       \
    X(namelookups, t_bool, 0, 0)                                      \
    X(portbase, t_int, 8000, 0)                                       \
    X(publicport, t_int, -1, 0)                                       \
    X(portlegacy, t_int, -1, 0)                                       \
    X(autodumptime, t_int, 30, 0)                                     \
    X(maxheaderlinesize, t_size, 4096, 0)                             \
    X(maxheaderlinecount, t_size, 100, 0)                             \
    X(password, t_text, "", 0)                                        \
    X(adminpassword, t_text, "", 0)                                   \
    X(buffertype, t_int, 1, 0)                                        \
    X(fixedbuffersize, t_size, 1048576, 0)                            \
    X(adaptivebuffersize, t_double, 5.0, 0)                           \
    X(bufferhardlimit, t_size, 16777216, 0)                           \
    X(metainterval, t_int, 8192, 0)                                   \
    X(introfile, t_text, "", OPT_FILENAME)                            \
    X(backupfile, t_text, "", OPT_FILENAME)                           \
    X(maxspecialfilesize, t_size, 30000000, 0)                        \
    X(tsrncipherkey, t_text, "quillz", 0)                             \
    X(w3cenable, t_bool, 1, OPT_YESNO)                                \
    X(w3clog, t_text, "mv_w3c.log", OPT_FILENAME)                     \
    X(relayreconnecttime, t_int, 30, 0)                               \
    X(relayconnectretries, t_int, 0, 0)                               \
    X(maxhttpredirects, t_int, 5, 0)                                  \
    X(allowrelay, t_bool, 1, OPT_YESNO)                               \
    X(allowpublicrelay, t_bool, 1, OPT_YESNO)                         \
    X(requirestreamconfigs, t_bool, 0, 0)                             \
    X(flashpolicyfile, t_text, "crossdomain.xml", 0)                  \
    X(flashpolicyserverport, t_int, -1, 0)                            \
    X(flashpolicyserverdebug, t_bool, 0, 0)                           \
    X(yptimeout, t_int, 30, 0)                                        \
    X(ypaddr, t_text, "yp.marovia.example", 0)                        \
    X(ypport, t_int, 80, 0)                                           \
    X(yppath, t_text, "/yp2", 0)                                      \
    X(ypmaxretries, t_int, 10, 0)                                     \
    X(directoryclientkey, t_text, "MvServDirClient1", 0)              \
    X(ypreportinterval, t_int, 300, 0)                                \
    X(ypminreportinterval, t_int, 10, 0)                              \
    X(publicserver, t_text, "default", 0)                             \
    X(autoauthhash, t_int, 1, 0)                                      \
    X(hidestats, t_text, "", 0)                                       \
    X(maxbitrate, t_int, 0, 0)                                        \
    X(maxuser, t_size, 32, 0)                                         \
    X(listenertime, t_size, 0, 0)                                     \
    X(autodumpusers, t_bool, 0, 0)                                    \
    X(srcip, t_text, "", 0)                                           \
    X(destip, t_text, "", 0)                                          \
    X(titleformat, t_text, "", 0)                                     \
    X(urlformat, t_text, "", 0)                                       \
    X(disableicy, t_bool, 0, 0)                                       \
    X(banfile, t_text, "mv_serv.ban", OPT_FILENAME)                   \
    X(savebanlistonexit, t_bool, 1, 0)                                \
    X(ripfile, t_text, "mv_serv.rip", OPT_FILENAME)                   \
    X(saveriplistonexit, t_bool, 1, 0)                                \
    X(riponly, t_bool, 0, OPT_YESNO)                                  \
    X(webclientdebug, t_bool, 0, 0)                                   \
    X(yp2debug, t_bool, 0, 0)                                         \
    X(maroviasourcedebug, t_bool, 0, 0)                               \
    X(tsrn2sourcedebug, t_bool, 0, 0)                                 \
    X(streamdatadebug, t_bool, 0, 0)                                  \
    X(microserverdebug, t_bool, 0, 0)                                 \
    X(httpstyledebug, t_bool, 0, 0)                                   \
    X(marovia1clientdebug, t_bool, 0, 0)                              \
    X(marovia2clientdebug, t_bool, 0, 0)                              \
    X(relaydebug, t_bool, 0, 0)                                       \
    X(relaymaroviadebug, t_bool, 0, 0)                                \
    X(relaytsrndebug, t_bool, 0, 0)                                   \
    X(statsdebug, t_bool, 0, 0)                                       \
    X(threadrunnerdebug, t_bool, 0, 0)                                \
    X(rtmpclientdebug, t_bool, 0, 0)                                  \
    X(logclients, t_bool, 1, 0)                                       \
    X(songhistory, t_int, 10, 0)                                      \
    X(unique, t_text, "$", 0)                                         \
    X(include, t_text, "", OPT_FILENAME)                              \
    X(cpucount, t_int, 0, 0)                                          \
    X(admincssfile, t_text, "v2", 0)                                  \
    X(faviconfile, t_text, "", 0)                                     \
    X(faviconmimetype, t_text, "image/x-icon", 0)                     \
    X(robotstxtfile, t_text, "", 0)                                   \
    X(redirecturl, t_text, "", 0)

// Per-stream keys, written key_N in the file; storage is indexed by N.
#define MV_CONFIG_STREAM_OPTIONS(X)                                   \
    X(streamid, t_size, 1, OPT_INDEXED)                               \
    X(streamauthhash, t_text, "", OPT_INDEXED)                        \
    X(streampath, t_text, "", OPT_INDEXED)                            \
    X(streamrelayurl, t_text, "", OPT_INDEXED)                        \
    X(streambackupurl, t_text, "", OPT_INDEXED)                       \
    X(streammaxbitrate, t_int, 0, 0)                                  \
    X(streammaxuser, t_size, 0, 0)                                    \
    X(streampassword, t_text, "", OPT_INDEXED)                        \
    X(streamadminpassword, t_text, "", OPT_INDEXED)                   \
    X(streampublicserver, t_text, "", OPT_INDEXED)                    \
    X(streamallowrelay, t_bool, 1, 0)                                 \
    X(streamallowpublicrelay, t_bool, 1, 0)                           \
    X(streamriponly, t_bool, 0, 0)                                    \
    X(streamautodumptime, t_int, 30, 0)                               \
    X(streamautodumpusers, t_bool, 0, 0)                              \
    X(streamlistenertime, t_size, 0, 0)                               \
    X(streamsonghistory, t_int, 10, 0)                                \
    X(streamtsrncipherkey, t_text, "", 0)                             \
    X(streamintrofile, t_text, "", OPT_FILENAME)                      \
    X(streambackupfile, t_text, "", OPT_FILENAME)                     \
    X(streambanfile, t_text, "", OPT_FILENAME)                        \
    X(streamripfile, t_text, "", OPT_FILENAME)                        \
    X(streamw3clog, t_text, "", OPT_FILENAME)                         \
    X(streamhidestats, t_text, "", 0)                                 \
    X(streamredirecturl, t_text, "", 0)                               \
    X(streammovedurl, t_text, "", 0)                                  \
    X(streamportlegacy, t_int, -1, 0)

// Alias keys share every operation (and so the storage) of their target.
// A(alias, target)
#define MV_CONFIG_ALIASES(A) \
    A(yport, ypport)         \
    A(dstip, destip)         \
    A(showlastsongs, songhistory)
