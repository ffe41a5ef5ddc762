#!/usr/bin/python3
"""The installed service sends through a smart host over TLS whose
certificate is self-signed.

Usage: smart_host_tls.py BUILD_DIR

Makes a self-signed certificate with openssl, starts aiosmtpd over TLS with
it on a free 127.0.0.1 port, installs BUILD_DIR into a scratch folder with
SmartSSL and SmartSSLAllowUntrusted on, drops a message into the queue
folder and checks that the message arrives, that the service's log names
the accepted certificate once, and that nothing of it reaches standard
error. Exit status 0 when all held.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, read, wait_for, wait_listening, wait_until  # noqa: E402

PEER = os.path.join(HERE, '..', 'mail', 'smtp', 'smtp_peer.py')

MESSAGE = ('From: <news@example.org>\r\nTo: <reader@far.test>\r\nSubject: smart host test\r\n'
           'Message-ID: <smart-host-test@example.org>\r\n\r\nThrough the smart host.\r\n')


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    run = ServiceRun('vireloft-smarthost-', os.path.abspath(sys.argv[1]))
    failures = []
    try:
        cert, key = run.path('self.pem'), run.path('self.key')
        subprocess.run(['/usr/bin/openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
                        '-out', cert, '-subj', '/CN=localhost', '-days', '2'], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = run.path('smtp.port')
        os.makedirs(run.path('mail'))
        run.spawn(['/usr/bin/python3', PEER, 'aiosmtpd', port_file, run.path('mail'), '--tls', cert, key],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        smtp_port = int(wait_for('the SMTP peer', lambda: read(port_file).strip(), 30))
        run.install()
        control = free_port()
        with open(os.path.join(run.run, 'vireloft.cfg'), 'w') as f:
            f.write('[Service]\r\nPort=%d\r\n\r\n[Feeds]\r\nUpdates=No\r\n\r\n'
                    '[SMTPSender]\r\nUseSmartHost=Yes\r\nSmartHost=127.0.0.1\r\nSmartPort=%d\r\n'
                    'SmartSSL=Yes\r\nSmartSSLAllowUntrusted=Yes\r\n' % (control, smtp_port))
        queue = os.path.join(run.run, 'emailqueue')
        os.makedirs(queue, exist_ok=True)
        with open(os.path.join(queue, 'smart-host-test.eml'), 'w', newline='') as f:
            f.write(MESSAGE)
        # standard error alone, apart from standard output
        with open(run.path('service.err'), 'w') as err:
            run.service = run.spawn([os.path.join(run.run, 'vireloft')], cwd=run.run, stdout=subprocess.DEVNULL,
                                    stderr=err)
        wait_listening(control)
        if not wait_until(lambda: os.path.exists(run.path('mail', '1.eml')), 30):
            failures.append('the message did not reach the smart host')
        elif 'Through the smart host.' not in read(run.path('mail', '1.eml')):
            failures.append('the smart host received %r' % read(run.path('mail', '1.eml')))
        run.close()
        run.service = None
        logs = os.path.join(run.run, 'logs')
        text = ''.join(read(os.path.join(logs, name)) for name in sorted(os.listdir(logs)))
        line = 'unverified certificate of 127.0.0.1:%d' % smtp_port
        if text.count(line) != 1:
            failures.append('the logs name the accepted certificate %d times, not once' % text.count(line))
        errors = read(run.path('service.err'))
        if 'unverified certificate' in errors:
            failures.append('standard error holds %r' % errors)
    finally:
        run.close()
        shutil.rmtree(run.work, ignore_errors=True)
    if failures:
        print('\n'.join(failures))
        return 1
    print('the smart host took the message over TLS')
    return 0


if __name__ == '__main__':
    sys.exit(main())
