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
#include "listing.h"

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

static int
get_rootdse(struct conn_params *params)
{
	/* The root DSE's own attributes are operational: ask for them too. */
	static char all_user[] = "*", all_operational[] = "+";
	char *all[] = { all_user, all_operational, NULL };
	char **attrs = params->attrs != NULL ? params->attrs : all;
	LDAPMessage *msg;
	LDAP *ld;
	int msgid, messages = 0, ok = 0, own_message, error, type;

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
		compat_perror(ld, "ldap_search", diagnose_reach_failure(ld, "search"));
		goto done;
	}
	for (;;) {
		wire_watch_next_message(messages++);
		if ((type = compat_result(ld, msgid, LDAP_MSG_ONE, NULL, &msg)) != LDAP_RES_SEARCH_ENTRY)
			break;
		if ((error = listing_print_entry(ld, msg, output_is_terminal)) != 0)
			note_output_error(error);
		ldap_msgfree(msg);
	}
	ldap_msgfree(msg);	/* whatever ended the stream, if anything */
	if (compat_get_lderrno(ld) != LDAP_SUCCESS) {
		/*
		 * A stream libldap lost (the connection ended, or the bound ended
		 * the wait) is told with its cause; where a message ended it (the
		 * result, a notice of disconnection), the server's own words stand.
		 */
		compat_perror(ld, "ldap_get_lderrno", type <= 0 && diagnose_reach_failure(ld, "search"));
		goto done;
	}
	ok = 1;
done:
	ldap_unbind(ld);
	diagnosis_release();
	return ok;
}
