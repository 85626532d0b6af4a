// tls.cpp -- a TLS target's settings and its session. The settings are
// read at the load (a reload reads the files again): a CA file or the
// system's trust store, a client certificate and key, or a pinned SHA-256
// fingerprint in place of the CA check. The session runs over the link's
// connected socket and never waits: every handshake, read and write step
// returns what OpenSSL wants next. A collector is verified before a byte
// of an entry goes to it: the chain (unless pinned), the dates by the
// daemon's clock, and the name the target was written with (a name
// against dNSName entries, the subject's CN only when there is none, "*"
// only as a whole left-most label; an address against iPAddress entries).
//
// What the collector's host acknowledged is the kernel's count of the
// connection's bytes, which are TLS records: each write notes where its
// records end in the connection, so that the count can be told in the
// queue's bytes.
//
// OpenSSL (libssl.so.3 and its libcrypto) is loaded when the first TLS
// line is read, so that a daemon without one neither maps nor starts it;
// its headers give the calls' types, and a table holds the calls.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector/collector.h"
#include "platform.h"

// ==== The library ==========================================================

// clang-format off
#define TLSCALLS(X) \
  X(OpenSSL_version_num) X(TLS_client_method) \
  X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_options) \
  X(SSL_CTX_get_security_level) X(SSL_CTX_set_security_level) X(SSL_CTX_set_verify) \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_get_cert_store) X(SSL_CTX_use_certificate) \
  X(SSL_CTX_use_PrivateKey) X(SSL_CTX_check_private_key) X(SSL_CTX_set_msg_callback) \
  X(SSL_new) X(SSL_free) X(SSL_set_bio) X(SSL_set_connect_state) X(SSL_do_handshake) \
  X(SSL_get_error) X(SSL_read) X(SSL_peek) X(SSL_pending) X(SSL_write) X(SSL_shutdown) \
  X(SSL_ctrl) \
  X(SSL_set1_host) X(SSL_set_hostflags) X(SSL_get0_param) X(SSL_set_ex_data) \
  X(SSL_get_ex_data) X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_version) X(SSL_get_rbio) \
  X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_VERIFY_PARAM_set_time) X(X509_STORE_CTX_get_error) \
  X(X509_STORE_CTX_set_error) X(X509_STORE_CTX_get_error_depth) \
  X(X509_STORE_CTX_get_current_cert) X(X509_STORE_CTX_get_ex_data) \
  X(X509_verify_cert_error_string) X(X509_digest) X(X509_free) X(X509_STORE_add_cert) \
  X(PEM_read_bio_X509) X(PEM_read_bio_X509_AUX) X(PEM_read_bio_PrivateKey) X(EVP_PKEY_free) \
  X(EVP_sha256) \
  X(BIO_get_new_index) X(BIO_meth_new) X(BIO_meth_set_write) X(BIO_meth_set_read) \
  X(BIO_meth_set_ctrl) X(BIO_new) X(BIO_new_mem_buf) X(BIO_free) X(BIO_set_data) X(BIO_get_data) X(BIO_set_init) \
  X(BIO_set_flags) X(BIO_clear_flags) \
  X(ERR_peek_error) X(ERR_clear_error) X(ERR_reason_error_string)
// clang-format on

struct sslcalls {
#define TLSCALL(f) decltype(&::f) f;
  TLSCALLS(TLSCALL)
#undef TLSCALL
};

constexpr const char* kLibName = "libssl.so.3";

static sslcalls lib;
static bool libloaded = false;
static BIO_METHOD* biomethod = nullptr;  // the connection's socket as OpenSSL sees it

static int bioput(BIO* b, const char* buf, int len);
static int bioget(BIO* b, char* buf, int len);
static long bioctrl(BIO* b, int cmd, long num, void* ptr);

// Loads the library once (again after a failure, at the next load); false
// with the reason in why.
static bool loadlib(char* why, size_t size) {
  if (libloaded) return true;
  void* h = dlopen(kLibName, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    snprintf(why, size, "%s", dlerror());
    return false;
  }
  sslcalls found {};
  bool all = true;
#define TLSCALL(f)                                            \
  if (void* p = dlsym(h, #f); p != nullptr)                   \
    memcpy(static_cast<void*>(&found.f), &p, sizeof found.f); \
  else                                                        \
    all = false;
  TLSCALLS(TLSCALL)
#undef TLSCALL
  if (!all || found.OpenSSL_version_num() < 0x30000000UL) {
    snprintf(why, size, "%s is no OpenSSL 3", kLibName);
    return false;
  }
  lib = found;
  int index = lib.BIO_get_new_index();
  biomethod = index > 0 ? lib.BIO_meth_new(BIO_TYPE_SOURCE_SINK | index, "jotterd link") : nullptr;
  if (biomethod == nullptr) {
    snprintf(why, size, "no memory");
    return false;
  }
  lib.BIO_meth_set_write(biomethod, bioput);
  lib.BIO_meth_set_read(biomethod, bioget);
  lib.BIO_meth_set_ctrl(biomethod, bioctrl);
  libloaded = true;
  return true;
}

// ==== The block ============================================================

// Why a collector was refused by the verification.
enum tlsreason : int8_t {
  kRefNone = 0,
  kRefExpired,
  kRefNotYet,
  kRefName,
  kRefIssuer,
  kRefSelfSigned,
  kRefPin,
  kRefCert,  // any other verification error: verifyerr tells which
};

enum tlsphase : int8_t { kNoSession = 0, kHandshake, kSettle, kUp };

// Where the records of one write end in the connection, and where its
// bytes end in what this session took of the queue.
struct tlsmark {
  int64_t cipherend;
  int64_t plainend;
};
constexpr int kMarks = 64;  // writes not yet acknowledged that are told apart

struct tlslink {
  SSL_CTX* ctx;           // the settings, loaded; nullptr when they could not be
  bool pinned;            // pin stands for the CA check
  bool hascert;           // a client certificate is configured
  bool ipname;            // the target's host is an IPv4 address
  uint8_t pin[32];        // SHA-256 of the collector's certificate (DER)
  char told[kTlsWhyMax];  // the last refusal reported in this outage
  // The session, while there is one.
  SSL* ssl;
  int fd;
  tlsphase phase;
  tlsreason reason;    // the first refusal the verification found
  bool askedcert;      // the collector asked for a client certificate
  bool ticket;         // the collector's session ticket came
  bool wantwrite;      // the last step waits for room to write
  bool pinmatched;     // the collector's certificate is the pinned one
  int ioerr;           // the socket's last error, as the library's calls saw it
  int verifyerr;       // kRefCert: the verification's error code
  time_t settleby;     // kSettle: the session is used from then on whatever came
  int64_t cipherout;   // bytes written into the connection
  int64_t plainout;    // bytes of the queue written into the session
  int64_t plainacked;  // of those, acknowledged by the collector's host
  int markfirst;       // the oldest mark
  int marks;           // marks in use
  tlsmark mark[kMarks];
  char why[kTlsWhyMax];  // the last failure, told
  char* options;         // the words as written (they follow the block)
};

size_t tlsscheme(const char* hostport) {
  for (const char* scheme : {"tls://", "relp+tls://"})
    if (size_t n = strlen(scheme); strncmp(hostport, scheme, n) == 0) return n;
  return 0;
}

static void loadfault(const tcptarget* t, const char* what, const char* path, const char* why) {
  char text[kReportMax];
  snprintf(text, sizeof text, "@@%s: cannot load %s%s%s: %s", t->target.hostname, what,
           path[0] != '\0' ? " " : "", path, why);
  errno = 0;
  reporterr(text);
}

// A fault in the words; form has the word ("%.*s", cut to fit) and then
// the target ("%s").
static void wordfault(const tcptarget* t, const char* form, const char* word, size_t len) {
  char text[kReportMax];
  snprintf(text, sizeof text, form, static_cast<int>(len < 200 ? len : 200), word,
           t->target.hostname);
  errno = 0;
  reporterr(text);
}

// The library's reason for the last failure, or the system's when it was
// the file's open.
static const char* libreason(int err) {
  if (err != 0) return strerror(err);
  unsigned long e = lib.ERR_peek_error();
  const char* r = e != 0 ? lib.ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? r : "not usable";
}

constexpr off_t kSettingsFileMax = 4 << 20;  // a CA bundle is a few hundred KiB

// A file of the settings, whole, in memory (the caller frees it): a
// regular file, opened without waiting, so that a FIFO or a device named
// by mistake never holds the load. nullptr with the reason in *why.
static char* slurp(const char* path, size_t* len, const char** why) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return nullptr;
  }
  struct stat st {};
  char* buf = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    *why = "not a regular file";
  else if (st.st_size > kSettingsFileMax)
    *why = "larger than 4 MiB";
  else if ((buf = static_cast<char*>(malloc(static_cast<size_t>(st.st_size) + 1))) == nullptr)
    *why = strerror(ENOMEM);
  size_t got = 0;
  while (buf != nullptr && got < static_cast<size_t>(st.st_size)) {
    ssize_t n = read(fd, buf + got, static_cast<size_t>(st.st_size) - got);
    if (n <= 0) break;  // a file that shrank meanwhile is read as it is now
    got += static_cast<size_t>(n);
  }
  close(fd);
  *len = got;
  return buf;
}

// The PEM text of a file as a BIO the library reads; the key's text is
// wiped before it goes.
struct pemfile {
  char* text = nullptr;
  size_t len = 0;
  BIO* bio = nullptr;
  ~pemfile() {
    if (bio != nullptr) lib.BIO_free(bio);
    if (text != nullptr) explicit_bzero(text, len);
    free(text);
  }
};

static bool openpem(pemfile* f, const char* path, const char** why) {
  f->text = slurp(path, &f->len, why);
  if (f->text == nullptr) return false;
  f->bio = lib.BIO_new_mem_buf(f->text, static_cast<int>(f->len));
  if (f->bio == nullptr) *why = strerror(ENOMEM);
  return f->bio != nullptr;
}

// A key protected by a passphrase is refused, never asked for on a
// terminal: the daemon has nobody to ask.
static int nopassphrase(char*, int, int, void*) { return -1; }

// The CA file's certificates into the context's store: true when there
// was at least one and nothing but certificates; else *why.
static bool loadcas(SSL_CTX* ctx, const char* path, const char** why) {
  pemfile f;
  if (!openpem(&f, path, why)) return false;
  X509_STORE* store = lib.SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* x = lib.PEM_read_bio_X509_AUX(f.bio, nullptr, nopassphrase, nullptr)) {
    bool added = lib.X509_STORE_add_cert(store, x) == 1;
    lib.X509_free(x);
    if (!added) {
      *why = libreason(0);
      return false;
    }
    n++;
  }
  lib.ERR_clear_error();  // the end of the text
  if (n == 0) *why = "no certificate in it";
  return n > 0;
}

// The client's certificate, and the rest of its chain that follows it.
static bool loadcert(SSL_CTX* ctx, const char* path, const char** why) {
  pemfile f;
  if (!openpem(&f, path, why)) return false;
  X509* x = lib.PEM_read_bio_X509_AUX(f.bio, nullptr, nopassphrase, nullptr);
  if (x == nullptr || lib.SSL_CTX_use_certificate(ctx, x) != 1) {
    *why = x == nullptr ? "no certificate in it" : libreason(0);
    if (x != nullptr) lib.X509_free(x);
    return false;
  }
  lib.X509_free(x);
  while (X509* more = lib.PEM_read_bio_X509(f.bio, nullptr, nopassphrase, nullptr)) {
    if (lib.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, more) != 1) {  // takes it
      lib.X509_free(more);
      *why = libreason(0);
      return false;
    }
  }
  lib.ERR_clear_error();
  return true;
}

static bool loadkey(SSL_CTX* ctx, const char* path, const char** why) {
  pemfile f;
  if (!openpem(&f, path, why)) return false;
  EVP_PKEY* k = lib.PEM_read_bio_PrivateKey(f.bio, nullptr, nopassphrase, nullptr);
  bool ok = k != nullptr && lib.SSL_CTX_use_PrivateKey(ctx, k) == 1 &&
            lib.SSL_CTX_check_private_key(ctx) == 1;
  bool none = k == nullptr && memmem(f.text, f.len, "PRIVATE KEY-----", 16) == nullptr;
  bool locked = k == nullptr && memmem(f.text, f.len, "ENCRYPTED", 9) != nullptr;
  if (!ok) *why = none ? "no key in it" : locked ? "locked by a passphrase" : libreason(0);
  if (k != nullptr) lib.EVP_PKEY_free(k);
  return ok;
}

static int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 bytes from 64 hex digits, pairs optionally separated by colons, after
// an optional "sha256:" (as openssl x509 -fingerprint -sha256 prints them).
static bool parsepin(const char* text, size_t len, uint8_t* pin) {
  constexpr const char kPrefix[] = "sha256:";
  if (len >= sizeof kPrefix - 1 && strncasecmp(text, kPrefix, sizeof kPrefix - 1) == 0) {
    text += sizeof kPrefix - 1;
    len -= sizeof kPrefix - 1;
  }
  size_t at = 0;
  for (int i = 0; i < 32; i++) {
    if (i > 0 && at < len && text[at] == ':') at++;
    if (at + 2 > len) return false;
    int hi = hexdigit(text[at]);
    int lo = hexdigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    pin[i] = static_cast<uint8_t>(hi * 16 + lo);
    at += 2;
  }
  return at == len;
}

static void msgseen(int writep, int version, int type, const void* buf, size_t len, SSL* ssl,
                    void* arg);
static int verifyone(int ok, X509_STORE_CTX* store);

// The context of the settings: protocol floors, the trust, the client's
// certificate. nullptr after a report.
static SSL_CTX* makectx(const tcptarget* t, const char* ca, const char* cert, const char* key,
                        bool pinned) {
  lib.ERR_clear_error();
  SSL_CTX* ctx = lib.SSL_CTX_new(lib.TLS_client_method());
  if (ctx == nullptr) {
    loadfault(t, "TLS settings", "", "no memory");
    return nullptr;
  }
  // TLS 1.2 at least (the newest both sides know is taken), no compression,
  // no renegotiation, security level 2 at least: a stricter system
  // configuration stays in force.
  if (long v = lib.SSL_CTX_ctrl(ctx, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr);
      v == 0 || v < TLS1_2_VERSION)
    lib.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  lib.SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (lib.SSL_CTX_get_security_level(ctx) < 2) lib.SSL_CTX_set_security_level(ctx, 2);
  // Writes return as each record is written, and come again at another
  // address when the queue's memory moved.
  lib.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  lib.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyone);
  lib.SSL_CTX_set_msg_callback(ctx, msgseen);
  // The line's files are read here, whole, as the daemon opens files; the
  // system's store is OpenSSL's default places, read as it goes.
  bool ok = true;
  const char* why = "";
  if (ca[0] != '\0' && !loadcas(ctx, ca, &why)) {
    loadfault(t, "CA file", ca, why);
    ok = false;
  } else if (ca[0] == '\0' && !pinned && lib.SSL_CTX_set_default_verify_paths(ctx) != 1) {
    loadfault(t, "the system's trust store", "", libreason(0));
    ok = false;
  }
  if (ok && cert[0] != '\0' && !loadcert(ctx, cert, &why)) {
    loadfault(t, "certificate", cert, why);
    ok = false;
  }
  const char* k = key[0] != '\0' ? key : cert;
  if (ok && cert[0] != '\0' && !loadkey(ctx, k, &why)) {
    loadfault(t, "key", k, why);
    ok = false;
  }
  lib.ERR_clear_error();
  if (ok) return ctx;
  lib.SSL_CTX_free(ctx);
  return nullptr;
}

// The words are "ca=FILE", "cert=FILE", "key=FILE" and
// "fingerprint=HEX", each at most once, separated by blanks.
bool tlsload(tcptarget* t, const char* options) {
  char ca[kPathArea] = "";
  char cert[kPathArea] = "";
  char key[kPathArea] = "";
  uint8_t pin[32] {};
  bool pinned = false;
  for (const char* p = options;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    size_t len = strcspn(p, " \t");
    const char* eq = static_cast<const char*>(memchr(p, '=', len));
    size_t klen = eq != nullptr ? static_cast<size_t>(eq - p) : len;
    const char* value = eq != nullptr ? eq + 1 : p + len;
    size_t vlen = static_cast<size_t>(p + len - value);
    char* file = nullptr;
    if (klen == 2 && strncmp(p, "ca", 2) == 0) file = ca;
    if (klen == 4 && strncmp(p, "cert", 4) == 0) file = cert;
    if (klen == 3 && strncmp(p, "key", 3) == 0) file = key;
    bool fp = klen == 11 && strncmp(p, "fingerprint", 11) == 0;
    if (eq == nullptr || vlen == 0 || (file == nullptr && !fp)) {
      wordfault(t, "bad TLS option \"%.*s\" for @@%s", p, len);
      return false;
    }
    if ((file != nullptr && file[0] != '\0') || (fp && pinned)) {
      wordfault(t, "TLS option \"%.*s\" twice for @@%s", p, klen);
      return false;
    }
    if (file != nullptr && vlen >= kPathArea) {
      wordfault(t, "TLS option \"%.*s\" too long for @@%s", p, klen);
      return false;
    }
    if (fp && !parsepin(value, vlen, pin)) {
      wordfault(t, "bad fingerprint \"%.*s\" for @@%s", value, vlen);
      return false;
    }
    if (file != nullptr) snprintf(file, kPathArea, "%.*s", static_cast<int>(vlen), value);
    pinned = pinned || fp;
    p += len;
  }
  if (key[0] != '\0' && cert[0] == '\0') {
    wordfault(t, "TLS option \"%.*s\" without \"cert\" for @@%s", "key", 3);
    return false;
  }
  if (pinned && ca[0] != '\0') {
    wordfault(t, "TLS options \"%.*s\" and \"fingerprint\" both for @@%s", "ca", 2);
    return false;
  }
  size_t olen = strlen(options);
  auto* l = static_cast<tlslink*>(calloc(1, sizeof(tlslink) + olen + 1));
  if (l == nullptr) {
    errno = ENOMEM;
    reporterr(t->target.hostname);
    return false;
  }
  l->options = reinterpret_cast<char*>(l + 1);
  memcpy(l->options, options, olen + 1);
  l->fd = -1;
  l->pinned = pinned;
  memcpy(l->pin, pin, sizeof pin);
  l->hascert = cert[0] != '\0';
  in_addr addr {};
  l->ipname = inet_pton(AF_INET, t->name, &addr) == 1;
  t->tls = l;
  char why[256];
  if (!loadlib(why, sizeof why)) {
    loadfault(t, "the TLS library", kLibName, why);
    return true;
  }
  l->ctx = makectx(t, ca, cert, key, pinned);
  return true;
}

bool tlsusable(const tcptarget* t) { return t->tls != nullptr && t->tls->ctx != nullptr; }

// ==== The session ==========================================================

static void endsession(tlslink* l, bool orderly) {
  if (l->ssl == nullptr) return;
  if (orderly && l->phase == kUp) {
    lib.ERR_clear_error();
    lib.SSL_shutdown(l->ssl);  // one try: the close follows
  }
  lib.SSL_free(l->ssl);  // and the link's side of the socket with it
  lib.ERR_clear_error();
  l->ssl = nullptr;
  l->fd = -1;
  l->phase = kNoSession;
}

void tlsend(tcptarget* t, bool orderly) {
  if (t->tls != nullptr) endsession(t->tls, orderly);
}

void tlsfree(tcptarget* t) {
  tlslink* l = t->tls;
  if (l == nullptr) return;
  endsession(l, false);
  if (l->ctx != nullptr) lib.SSL_CTX_free(l->ctx);
  free(l);
  t->tls = nullptr;
}

bool tlssame(const tlslink* old, const tlslink* fresh) {
  return old != nullptr && fresh != nullptr && old->ctx != nullptr && fresh->ctx != nullptr &&
         strcmp(old->options, fresh->options) == 0;
}

bool tlscarry(tcptarget* t, tlslink* fresh) {
  tlslink* old = t->tls;
  bool kept = tlssame(old, fresh) && old->ssl != nullptr;
  if (kept) {
    // Everything from the session on; the settings stay the new ones.
    memcpy(&fresh->ssl, &old->ssl, offsetof(tlslink, why) - offsetof(tlslink, ssl));
    lib.SSL_set_ex_data(fresh->ssl, 0, fresh);
    lib.BIO_set_data(lib.SSL_get_rbio(fresh->ssl), fresh);  // the socket's reader and writer
    old->ssl = nullptr;
  }
  t->tls = old;
  tlsfree(t);
  t->tls = fresh;
  return kept;
}

// The socket under the session: what OpenSSL writes goes straight into it,
// counted; neither side ever waits.
static int bioput(BIO* b, const char* buf, int len) {
  auto* l = static_cast<tlslink*>(lib.BIO_get_data(b));
  lib.BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  iovec iov {const_cast<char*>(buf), static_cast<size_t>(len)};
  ssize_t n = tcpsend(l->fd, &iov, 1);
  if (n < 0) {
    l->ioerr = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      lib.BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  l->cipherout += n;
  return static_cast<int>(n);
}

static int bioget(BIO* b, char* buf, int len) {
  auto* l = static_cast<tlslink*>(lib.BIO_get_data(b));
  lib.BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  ssize_t n = tcpreceive(l->fd, buf, static_cast<size_t>(len));
  if (n < 0) {
    l->ioerr = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      lib.BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  if (n == 0) l->ioerr = 0;
  return static_cast<int>(n);
}

static long bioctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

static tlslink* linkof(SSL* ssl) { return static_cast<tlslink*>(lib.SSL_get_ex_data(ssl, 0)); }

// The collector's handshake messages as they come: whether it asks for a
// client certificate, and its session ticket (TLS 1.3 sends it once the
// collector has taken the client's side of the handshake).
static void msgseen(int writep, int, int type, const void* buf, size_t len, SSL* ssl, void*) {
  if (writep != 0 || type != SSL3_RT_HANDSHAKE || len == 0) return;
  tlslink* l = linkof(ssl);
  if (l == nullptr) return;
  uint8_t kind = *static_cast<const uint8_t*>(buf);
  if (kind == SSL3_MT_CERTIFICATE_REQUEST) l->askedcert = true;
  if (kind == SSL3_MT_NEWSESSION_TICKET) l->ticket = true;
}

static tlsreason reasonof(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return kRefExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return kRefNotYet;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return kRefName;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return kRefSelfSigned;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return kRefIssuer;
    default: return kRefCert;
  }
}

// Each step of the chain's verification: with a pin, the chain needs no
// known issuer, but the collector's own certificate must be the pinned
// one; dates and the name count either way. The first refusal is kept.
static int verifyone(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(
      lib.X509_STORE_CTX_get_ex_data(store, lib.SSL_get_ex_data_X509_STORE_CTX_idx()));
  tlslink* l = ssl != nullptr ? linkof(ssl) : nullptr;
  if (l == nullptr) return 0;
  int err = lib.X509_STORE_CTX_get_error(store);
  if (ok == 0 && l->pinned) {
    tlsreason r = reasonof(err);
    if (r == kRefIssuer || r == kRefSelfSigned) ok = 1;
  }
  if (ok == 0) {
    if (l->reason == kRefNone) {
      l->reason = reasonof(err);
      l->verifyerr = err;
    }
    return 0;
  }
  if (l->pinned && lib.X509_STORE_CTX_get_error_depth(store) == 0) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509* cert = lib.X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr || lib.X509_digest(cert, lib.EVP_sha256(), md, &n) != 1 || n != 32 ||
        memcmp(md, l->pin, 32) != 0) {
      if (l->reason == kRefNone) l->reason = kRefPin;
      lib.X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    l->pinmatched = true;
  }
  return 1;
}

int tlsbegin(tcptarget* t, int fd) {
  tlslink* l = t->tls;
  endsession(l, false);
  lib.ERR_clear_error();
  SSL* ssl = l->ctx != nullptr ? lib.SSL_new(l->ctx) : nullptr;
  BIO* b = ssl != nullptr ? lib.BIO_new(biomethod) : nullptr;
  if (b == nullptr) {
    if (ssl != nullptr) lib.SSL_free(ssl);
    lib.ERR_clear_error();
    errno = ENOMEM;
    return -1;
  }
  memset(&l->ssl, 0, offsetof(tlslink, options) - offsetof(tlslink, ssl));
  l->ssl = ssl;
  l->fd = fd;
  l->phase = kHandshake;
  lib.BIO_set_data(b, l);
  lib.BIO_set_init(b, 1);
  lib.SSL_set_bio(ssl, b, b);
  lib.SSL_set_ex_data(ssl, 0, l);
  lib.SSL_set_connect_state(ssl);
  X509_VERIFY_PARAM* param = lib.SSL_get0_param(ssl);
  lib.X509_VERIFY_PARAM_set_time(param, readclock());
  bool named;
  if (l->ipname) {
    named = lib.X509_VERIFY_PARAM_set1_ip_asc(param, t->name) == 1;
  } else {
    // A partial wildcard (f*.example.net) matches nothing; the rest is the
    // library's default: dNSName entries, the CN only without any, one
    // left-most label for "*".
    lib.SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = lib.SSL_set1_host(ssl, t->name) == 1 &&
            lib.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(t->name)) == 1;
  }
  if (!named) {
    endsession(l, false);
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// The failure of a step as words for the report.
static void describe(tlslink* l, int sslerr) {
  static constexpr const char* kReasonText[] = {
      "",
      "certificate expired",
      "certificate not yet valid",
      "wrong name in certificate",
      "unknown issuer",
      "unknown issuer, self-signed certificate",
      "fingerprint mismatch",
      "bad certificate",
  };
  if (l->reason == kRefCert) {
    snprintf(l->why, sizeof l->why, "bad certificate: %s",
             lib.X509_verify_cert_error_string(l->verifyerr));
    return;
  }
  if (l->reason != kRefNone) {
    snprintf(l->why, sizeof l->why, "%s", kReasonText[l->reason]);
    return;
  }
  unsigned long e = lib.ERR_peek_error();
  int r = e != 0 ? ERR_GET_REASON(e) : 0;
  const char* text = e != 0 ? lib.ERR_reason_error_string(e) : nullptr;
  if (text == nullptr) text = "unknown";
  bool alert = e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && r >= SSL_AD_REASON_OFFSET &&
               r < SSL_AD_REASON_OFFSET + 256;
  if (r == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED || (alert && l->askedcert && !l->hascert))
    snprintf(l->why, sizeof l->why, "no client certificate, the collector demands one");
  else if (alert)
    snprintf(l->why, sizeof l->why, "refused by the collector: %s", text);
  else if (sslerr == SSL_ERROR_ZERO_RETURN || r == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
           (sslerr == SSL_ERROR_SYSCALL && e == 0 && l->ioerr == 0))
    snprintf(l->why, sizeof l->why, "closed by the collector");
  else if (sslerr == SSL_ERROR_SYSCALL || (e != 0 && ERR_SYSTEM_ERROR(e)))
    snprintf(l->why, sizeof l->why, "%s", strerror(l->ioerr != 0 ? l->ioerr : EIO));
  else
    snprintf(l->why, sizeof l->why, "protocol error: %s", text);
}

int tlshandshake(tcptarget* t) {
  tlslink* l = t->tls;
  l->wantwrite = false;
  if (l->phase == kHandshake) {
    lib.ERR_clear_error();
    int r = lib.SSL_do_handshake(l->ssl);
    if (r == 1 && l->pinned && !l->pinmatched) {  // never compared: no session
      l->reason = kRefPin;
      describe(l, SSL_ERROR_SSL);
      return -1;
    }
    if (r != 1) {
      int e = lib.SSL_get_error(l->ssl, r);
      if (e == SSL_ERROR_WANT_READ) return 0;
      if (e == SSL_ERROR_WANT_WRITE) {
        l->wantwrite = true;
        return 0;
      }
      describe(l, e);
      lib.ERR_clear_error();
      return -1;
    }
    // TLS 1.3 ends the client's handshake before the collector has looked
    // at its certificate: a collector that asked for one gets its time to
    // say whether it took it, before any entry goes.
    if (!l->askedcert || lib.SSL_version(l->ssl) < TLS1_3_VERSION) {
      l->phase = kUp;
      return 1;
    }
    l->phase = kSettle;
    l->settleby = readclock() + kTlsSettleSeconds;
  }
  if (l->phase == kSettle) {
    char byte;
    lib.ERR_clear_error();
    int r = lib.SSL_peek(l->ssl, &byte, 1);
    int e = r > 0 ? SSL_ERROR_NONE : lib.SSL_get_error(l->ssl, r);
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      describe(l, e);
      lib.ERR_clear_error();
      return -1;
    }
    l->wantwrite = e == SSL_ERROR_WANT_WRITE;
    if (!l->ticket && r <= 0 && readclock() < l->settleby) return 0;
    l->phase = kUp;
  }
  return 1;
}

bool tlswantswrite(const tcptarget* t) { return t->tls != nullptr && t->tls->wantwrite; }

bool tlspending(const tcptarget* t) {
  return t->tls != nullptr && t->tls->phase == kUp && lib.SSL_pending(t->tls->ssl) > 0;
}

time_t tlsdue(const tcptarget* t) {
  return t->tls != nullptr && t->tls->phase == kSettle ? t->tls->settleby : 0;
}

const char* tlswhy(const tcptarget* t) { return t->tls != nullptr ? t->tls->why : ""; }

bool tlsnews(tcptarget* t) {
  tlslink* l = t->tls;
  if (l == nullptr || strcmp(l->told, l->why) == 0) return false;
  memcpy(l->told, l->why, sizeof l->told);
  return true;
}

void tlsproven(tcptarget* t) {
  if (t->tls != nullptr) t->tls->told[0] = '\0';
}

ssize_t tlssend(tcptarget* t, const char* buf, size_t len) {
  tlslink* l = t->tls;
  l->wantwrite = false;
  lib.ERR_clear_error();
  int n = lib.SSL_write(l->ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  if (n > 0) {
    l->plainout += n;
    // Where this write's records end; a full list merges into its last.
    if (l->marks == kMarks) l->marks--;
    tlsmark* m = &l->mark[(l->markfirst + l->marks) % kMarks];
    m->cipherend = l->cipherout;
    m->plainend = l->plainout;
    l->marks++;
    return n;
  }
  int e = lib.SSL_get_error(l->ssl, n);
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
    l->wantwrite = e == SSL_ERROR_WANT_WRITE;
    errno = EAGAIN;
    return -1;
  }
  describe(l, e);
  lib.ERR_clear_error();
  errno = e == SSL_ERROR_SYSCALL && l->ioerr != 0 ? l->ioerr : EPROTO;
  return -1;
}

ssize_t tlsrecv(tcptarget* t, char* buf, size_t len) {
  tlslink* l = t->tls;
  lib.ERR_clear_error();
  int n = lib.SSL_read(l->ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  if (n > 0) return n;
  int e = lib.SSL_get_error(l->ssl, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    l->wantwrite = e == SSL_ERROR_WANT_WRITE;
    errno = EAGAIN;
    return -1;
  }
  unsigned long err = lib.ERR_peek_error();
  bool eof = e == SSL_ERROR_ZERO_RETURN ||
             (err != 0 && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
             (e == SSL_ERROR_SYSCALL && err == 0 && l->ioerr == 0);
  describe(l, e);
  lib.ERR_clear_error();
  if (eof) return 0;
  errno = e == SSL_ERROR_SYSCALL && l->ioerr != 0 ? l->ioerr : EPROTO;
  return -1;
}

int64_t tlsunacked(tcptarget* t, int fd) {
  tlslink* l = t->tls;
  int64_t outq = tcpunacked(fd);
  if (outq < 0) return -1;
  int64_t acked = l->cipherout - outq;
  while (l->marks > 0 && l->mark[l->markfirst].cipherend <= acked) {
    l->plainacked = l->mark[l->markfirst].plainend;
    l->markfirst = (l->markfirst + 1) % kMarks;
    l->marks--;
  }
  return l->plainout - l->plainacked;
}
