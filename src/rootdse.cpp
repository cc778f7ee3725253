/* SPDX-License-Identifier: ISC */
/*
 * quorvel: read the root DSE of an LDAP server and print it, one attribute
 * name a line, each value on a line of its own behind a tab.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bounded_wait.h"
#include "diagnosis/diagnosis.h"
#include "host_list.h"
#include "ldap_compat.h"
#include "oid_names.h"
#include "visible.h"

#define BANNER "Quorvel v.1.0 by the Quorvel developers (quorvel-devel@example.org)"

struct conn_params {
	char *host;
	int port;
	char *binddn;
	char *password;		/* a private copy, wiped before it is freed */
	char **attrs;		/* the attribute operands, null-terminated; null for all */
	int start_tls;		/* the URIs asked for StartTLS */
};

[[noreturn]] static void usage(const char *progname);
static LDAP *get_ldap_for_rootdse(struct conn_params *params);
static int get_rootdse(struct conn_params *params);

/*
 * The first failed write to standard output, as errno told it.  A reader
 * that has gone away (EPIPE) ends the tool quietly, as it ends any filter.
 */
static int output_error;
/* Known OIDs are named for a reader only: a script gets the values alone. */
static int output_is_terminal;

static void
note_output_error(int error)
{
	sigset_t pipe_signal;

	if (error == EPIPE) {
		signal(SIGPIPE, SIG_DFL);
		sigemptyset(&pipe_signal);
		sigaddset(&pipe_signal, SIGPIPE);
		sigprocmask(SIG_UNBLOCK, &pipe_signal, NULL);
		raise(SIGPIPE);
	}
	if (output_error == 0)
		output_error = error;
}

/*
 * A closed standard descriptor would be handed to the LDAP socket, and the
 * listing would be written into the connection.  Hold each closed one with
 * /dev/null opened read-only, so writes to it still fail (EBADF).
 */
static void
hold_standard_fds(void)
{
	int fd;

	for (fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
		    open("/dev/null", O_RDONLY) != fd)
			exit(1);
	}
}

/* The -P argument, read as atoi does but clamped to the int range. */
static int
read_port(const char *text)
{
	long number;

	number = strtol(text, NULL, 10);
	if (number > INT_MAX)
		return INT_MAX;
	if (number < INT_MIN)
		return INT_MIN;
	return (int)number;
}

static void
forget_password(struct conn_params *params)
{
	if (params->password == NULL)
		return;
	explicit_bzero(params->password, strlen(params->password));
	free(params->password);
	params->password = NULL;
}

/* Keep the password out of ps and /proc/PID/cmdline. */
static void
take_password(struct conn_params *params, char *arg)
{
	forget_password(params);
	params->password = strdup(arg);
	if (params->password == NULL) {
		fprintf(stderr, "Out of memory\n");
		exit(1);
	}
	explicit_bzero(arg, strlen(arg));
}

int
main(int argc, char *argv[])
{
	struct conn_params params;
	const char *progname;
	int ch, ok;

	progname = argc > 0 && argv[0] != NULL ? argv[0] : "quorvel";
	hold_standard_fds();
	if (argc < 2)
		usage(progname);

	memset(&params, 0, sizeof(params));
	while ((ch = getopt(argc, argv, "h:b:p:P:")) != -1) {
		switch (ch) {
		case 'h':
			params.host = optarg;
			break;
		case 'b':
			params.binddn = optarg;
			break;
		case 'p':
			take_password(&params, optarg);
			break;
		case 'P':
			params.port = read_port(optarg);
			if (params.port <= 0 || params.port > 65535) {
				fprintf(stderr, "Invalid port specified : %d\n",
				    params.port);
				forget_password(&params);
				exit(1);
			}
			break;
		default:
			fprintf(stderr, "Unknown option specified : -%c\n", optopt);
			forget_password(&params);
			usage(progname);
		}
	}
	if (params.host == NULL) {
		fprintf(stderr, "You need to specify a host\n");
		forget_password(&params);
		usage(progname);
	}
	/* getopt has moved the operands behind the options; argv ends in null. */
	if (optind < argc)
		params.attrs = argv + optind;

	/*
	 * libldap writes to its socket without MSG_NOSIGNAL: a server that
	 * resets the connection would kill the tool without a word.  Report
	 * the failed write instead; a closed standard output is told apart
	 * where it is written (note_output_error).
	 */
	signal(SIGPIPE, SIG_IGN);
	output_is_terminal = isatty(STDOUT_FILENO);
	compat_no_sasl_plugins();
	ok = get_rootdse(&params);
	forget_password(&params);
	if (fflush(stdout) == EOF)
		note_output_error(errno);
	if (!ok) {
		fprintf(stderr, "Unable to get rootdse for : %s\n", params.host);
		_exit(1);
	}
	if (output_error != 0 || ferror(stdout)) {
		fprintf(stderr, "Error writing to standard output : %s\n",
		    strerror(output_error != 0 ? output_error : EIO));
		_exit(1);
	}
	/* All is released and written: skip the libraries' exit-time teardown. */
	_exit(0);
}

static void
usage(const char *progname)
{
	fprintf(stderr, "%s\n", BANNER);
	fprintf(stderr, "Usage : %s [-h host] options\n", progname);
	fprintf(stderr, "Options :\n");
	fprintf(stderr, "\t[-b binddn]\n");
	fprintf(stderr, "\t[-p password]\n");
	fprintf(stderr, "\t[-P port]\n");
	exit(1);
}

/* A session for the hosts of list, which were not refused. */
static LDAP *
session_of(struct host_list *list, struct conn_params *params)
{
	struct host_list configured;
	char *uris = NULL;
	LDAP *ld = NULL;

	if (list->uris) {
		params->start_tls = list->start_tls;
		return host_list_session(list, params->port);
	}
	if (list->count > 0 || ldap_get_option(NULL, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS ||
	    uris == NULL)
		return host_texts_session(list, params->port);
	/*
	 * An empty -h is libldap's configured URI, read here as one given with
	 * -h: libldap would act on its StartTLS extension alone and go on in
	 * clear when StartTLS fails, and pass over an extension it does not know.
	 */
	if (host_list_read(uris, &configured) && !extensions_refused(&configured)) {
		params->start_tls = configured.start_tls;
		ld = host_list_session(&configured, 0);
	}
	host_list_free(&configured);
	ldap_memfree(uris);
	return ld;
}

static LDAP *
get_ldap_for_rootdse(struct conn_params *params)
{
	struct host_list list;
	LDAP *ld = NULL;
	int version = LDAP_VERSION3;

	if (!host_list_read(params->host, &list))
		return NULL;
	if (!host_refused(&list, params->port))
		ld = session_of(&list, params);
	host_list_free(&list);
	if (ld == NULL)
		return NULL;
	if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != 0) {
		compat_perror(ld, "ldap_set_option : protocol version\n");
		ldap_unbind(ld);
		return NULL;
	}
	if (ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != 0) {
		compat_perror(ld, "ldap_set_option : referrals\n");
		ldap_unbind(ld);
		return NULL;
	}
	return ld;
}

static void
print_value(const struct berval *value, int lists_oids)
{
	const struct oid_name *known;
	const char *end;
	size_t length;

	putc_unlocked('\t', stdout);
	put_value_visible(value->bv_val, value->bv_len, stdout);
	if (lists_oids) {
		end = (const char *)memchr(value->bv_val, '\0', value->bv_len);
		length = end != NULL ? (size_t)(end - value->bv_val) : value->bv_len;
		if ((known = oid_name_of(value->bv_val, length)) != NULL)
			printf("  %s (%s)", known->name, known->document);
	}
	putc_unlocked('\n', stdout);
}

/*
 * A name line, then each value up to its first zero byte behind a tab, in
 * the visible form on every stream; on a terminal, a known OID is followed
 * by what it stands for.  The values are the contents of the attribute's
 * set, read on a cursor of their own: each is read once before anything
 * is written, so that an attribute found malformed writes nothing of
 * itself (0).  A single value, the common case, is read once only.
 */
static int
print_attribute(struct berval *name, struct berval *set, BerElement *values)
{
	struct berval first = { 0, NULL }, value;
	const char *end = set->bv_val + set->bv_len, *zero;
	size_t count = 0, plain;
	int lists_oids;

	ber_init2(values, set, 0);
	for (value.bv_val = set->bv_val, value.bv_len = 0; value.bv_val + value.bv_len < end; count++) {
		if (ber_get_stringbv(values, &value, LBER_BV_NOTERM) == LBER_DEFAULT)
			return 0;
		if (count == 0)
			first = value;
	}
	/* A name is a string: a zero byte may only end it. */
	plain = visible_plain_run(name->bv_val, name->bv_len);
	if (plain < name->bv_len &&
	    (zero = (const char *)memchr(name->bv_val + plain, '\0', name->bv_len - plain)) != NULL) {
		if (zero + 1 != name->bv_val + name->bv_len)
			return 0;
		name->bv_len--;
	}

	lists_oids = output_is_terminal && attribute_lists_oids(name->bv_val, name->bv_len);
	if (plain == name->bv_len)
		fwrite_unlocked(name->bv_val, 1, name->bv_len, stdout);
	else
		put_name_visible(name->bv_val, name->bv_len, stdout);
	putc_unlocked('\n', stdout);
	if (count > 0)
		print_value(&first, lists_oids);
	if (count > 1) {
		ber_init2(values, set, 0);
		(void)ber_get_stringbv(values, &value, LBER_BV_NOTERM);
		while (--count > 0 && ber_get_stringbv(values, &value, LBER_BV_NOTERM) != LBER_DEFAULT)
			print_value(&value, lists_oids);
	}
	if (ferror_unlocked(stdout))
		note_output_error(errno);
	return 1;
}

/*
 * One pass over the entry, with liblber on the cursor ldap_get_dn_ber
 * leaves at the attribute list, which ends where the list does: each
 * attribute a sequence of its name and the set of its values.  Nothing is
 * copied.  A decoding error is left as the session's code for the outcome
 * test.
 */
static void
print_entry(LDAP *ld, LDAPMessage *entry)
{
	BerElement *cursor = NULL, *values;
	struct berval dn, name, set;
	ber_len_t left, length;
	const char *end = NULL;

	if (ldap_get_dn_ber(ld, entry, &cursor, &dn) != LDAP_SUCCESS)
		return;
	if ((values = ber_alloc_t(0)) == NULL) {
		compat_set_lderrno(ld, LDAP_NO_MEMORY);
		ber_free(cursor, 0);
		return;
	}
	/*
	 * Where the list ends is learnt once, from the bytes left after the
	 * first attribute: the cursor's own count would cost a call for each.
	 */
	if (ber_get_option(cursor, LBER_OPT_REMAINING_BYTES, &left) != LBER_OPT_SUCCESS)
		left = 0;
	while (end == NULL ? left > 0 : set.bv_val + set.bv_len < end) {
		if (ber_skip_tag(cursor, &length) == LBER_DEFAULT ||
		    ber_get_stringbv(cursor, &name, LBER_BV_NOTERM) == LBER_DEFAULT ||
		    ber_skip_element(cursor, &set) == LBER_DEFAULT ||
		    !print_attribute(&name, &set, values)) {
			compat_set_lderrno(ld, LDAP_DECODING_ERROR);
			break;
		}
		if (end == NULL && ber_get_option(cursor, LBER_OPT_REMAINING_BYTES, &left) ==
		    LBER_OPT_SUCCESS)
			end = set.bv_val + set.bv_len + left;
	}
	ber_free(values, 0);
	ber_free(cursor, 0);
}

static int
get_rootdse(struct conn_params *params)
{
	/* The root DSE's own attributes are operational: ask for them too. */
	static char all_user[] = "*", all_operational[] = "+";
	char *all[] = { all_user, all_operational, NULL };
	char **attrs = params->attrs != NULL ? params->attrs : all;
	LDAPMessage *msg;
	LDAP *ld;
	int msgid, messages = 0, ok = 0, own_message;

	ld = get_ldap_for_rootdse(params);
	if (ld != NULL && !bounded_wait_arm(ld)) {
		ldap_unbind(ld);
		ld = NULL;
	}
	if (ld == NULL) {
		fprintf(stderr, "Error setting ld for rootdse\n");
		return 0;
	}
	diagnosis_watch(ld);
	if (params->start_tls && ldap_start_tls_s(ld, NULL, NULL) != LDAP_SUCCESS) {
		compat_perror(ld, "ldap_start_tls_s", diagnose_reach_failure(ld, "StartTLS"));
		goto done;
	}
	if (ldap_simple_bind_s(ld, params->binddn, params->password) !=
	    LDAP_SUCCESS) {
		own_message = diagnose_reach_failure(ld, "bind");
		diagnose_bind_refusal(ld, params->binddn, params->password);
		compat_perror(ld, "ldap_simple_bind_s", own_message);
		goto done;
	}
	msgid = ldap_search(ld, "", LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0);
	if (msgid == -1) {
		compat_perror(ld, "ldap_search");
		goto done;
	}
	for (;;) {
		wire_watch_next_message(messages++);
		if (compat_result(ld, msgid, LDAP_MSG_ONE, NULL, &msg) != LDAP_RES_SEARCH_ENTRY)
			break;
		print_entry(ld, msg);
		ldap_msgfree(msg);
	}
	ldap_msgfree(msg);	/* whatever ended the stream, if anything */
	if (compat_get_lderrno(ld) != LDAP_SUCCESS) {
		/* Of a search's failures, only a wait the bound ended is told. */
		compat_perror(ld, "ldap_get_lderrno", compat_get_lderrno(ld) == LDAP_TIMEOUT &&
		    diagnose_reach_failure(ld, "search"));
		goto done;
	}
	ok = 1;
done:
	ldap_unbind(ld);
	return ok;
}
