# The test programs that start threads. The ThreadSanitizer configuration
# (-DVELUMI_TSAN=ON, clang) builds only these and runs them with `ctest -L threads`.
# A new test that uses threads adds its program name (the file name without .cpp) here.
set(VELUMI_THREAD_TESTS
  BaseException_test          # messages formatted on several threads
  Huekeeper_test              # profile handles and transforms shared by script threads
  Icc_test                    # LittleCMS errors kept per thread
  CountedPtr_test             # counts shared across threads
  CryptoLibrary_test          # libcrypto's first use met by several threads
  File_test                   # byte-range locks taken from threads
  Filters_test                # filters in parallel bands
  PngRows_test                # a PNG save's rows filtered on a thread ahead of the compressor
  FileObject_test             # script File objects appending to one file from two threads
  Farshare_test               # remote-file readers sharing an entry's lock while another thread refreshes it
  HttpClient_test             # eight threads sending in one connection group
  LogEmailList_test           # e-mail lists replaced while threads log and senders report
  Logger_test                 # writing while the logger is reconfigured
  LookupTables_test           # look-up-table passes in parallel bands
  MemFs_test                  # eight threads reading and writing one memory file
  MessageOverSocket_test      # several connections served at once
  NativeKind_test             # native files opened from threads
  DeviceLoader_test           # a device's command run on several threads
  Shapewriter_test            # SWF reads through dump-gnash on several threads at once
  ShadeviewVersion_test       # the first EPS readers on several threads share one gs -v
  Shadeview_test              # pages packed on helper threads, unpacked by reader threads in any order
  PagePacker_test             # page files packed on helper threads
  NotificationRegistry_test   # the registry under its lock
  PersistentSocketClient_test # a listener restarted while the client sends
  Socket_test                 # a large block written on a thread while the test reads
  PipeObj_test                # the live-object registry from threads
  Raster_test                 # pending pixels filled once by whichever of eight reader threads comes first
  PresignThreads_test         # presigned S3 URLs signed on eight threads at once
  ReaderWriterLock_test       # readers, writers and waiting writers on threads
  Bands_test                  # the band-thread pool under concurrent and nested runs
  BandedRows_test             # big BMP, Targa and PPM rows read in bands
  Scale_test                  # resampling in parallel bands
  Zoom_test                   # zoom runs scale, which may use bands
  ProcessPriority_test        # priorities applied to every thread
  MetadataThreads_test        # metadata reads and JPEG rewrites on eight threads
  ProcessMonitor_test         # monitor passes while handler threads arm, read and drop entries
  WorkerPool_test             # handler, status and monitor threads of the pool under eight clients
  BatchServer_test            # eight clients running batches against the server's slots
  BatchRecord_test            # parked batch jobs released into the request queue
  BatchWorkers_test           # batch jobs ordered across real worker processes
  PropertySafety_test         # links swapped while settings are rewritten
  Shadows_test                # shadow masks blurred in parallel bands
  ScriptThreads_test          # script runs on several threads, each with its own limit
  ScriptSources_test          # include looks of a thread that looked before against a new thread's
  ServerModes_test            # renderhost's signal and stopper threads beside the server's
  Hosts_test                  # two hosts and a balancer answering concurrent clients
  RasterBufferPool_test       # big raster buffers reused across threads
  SharedPixels_test           # chains of page-sharing copies made on several threads
  RasterLimits_test           # raster memory shares taken from threads
  VfsResolution_test          # resolving while mounts change
  VfsSafety_test              # links swapped during recursive removal
  jse_lifecycle_test          # eight script threads, one context each
  jse_compiled_test           # scripts made ahead on a thread that prepares its links
  MutexLibrary_test           # named script mutexes held and released across threads
  Server_test                 # the request server with its connections, queues and slots
  WorkerProcesses_test        # the real server: half-message floods, stops that wait, second signals
  ServerClients_test          # the real server: idle persistent connections, clients arriving during a stop
  HotFolderWatch_test         # both hot-folder watchers submitting while the server stops
)

if(VELUMI_BUILD_TESTS AND NOT TARGET velumi_thread_tests)
  add_custom_target(velumi_thread_tests)
endif()
