import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { APP_VERSION, publicSiteUrl } from '@/config/app.config';
import { Button } from '@/components/ui/Button';
import { Checkbox } from '@/components/ui/Checkbox';
import { Input } from '@/components/ui/Input';
import { Label } from '@/components/ui/Label';
import { LanguageSwitcher } from '@/components/ui/LanguageSwitcher';
import { Logo } from '@/components/ui/Logo';
import { PasswordInput } from '@/components/ui/PasswordInput';
import { openExternalUrl } from '@/lib/opener';
import { authService } from '@/services/auth.service';
import { checkSignedInElsewhere, onEveryReadBack, removeUserCache, useAuthStore } from '@/store/authStore';

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function recoverPasswordUrl(email: string): string {
  return `${publicSiteUrl()}/entrar?email=${encodeURIComponent(email)}&step=login&forgotPassword=true`;
}

export default function Login() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { user, isAuthenticated, isLoading, error, login, clearError } = useAuthStore();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [validation, setValidation] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const redirected = useRef(false);
  // This tab's own sign-in: whether one runs, and how many began (the read-back leaves them be).
  const submission = useRef({ running: false, begun: 0 });
  const signedIn = isAuthenticated && !!user;

  // A sign-in made in another tab shows here too, by the read-back that shows a sign-out: now
  // and then, and whenever the user comes back to the page.
  useEffect(() => {
    if (signedIn) return;
    let live = true;
    const stop = onEveryReadBack(() => {
      const begun = submission.current.begun;
      void checkSignedInElsewhere(() => live && !submission.current.running && submission.current.begun === begun);
    });
    return () => {
      live = false;
      stop();
    };
  }, [signedIn]);

  useEffect(() => {
    performance.mark('login-form-visible');
  }, []);

  useEffect(() => {
    if (signedIn && !isLoading && !redirected.current) {
      redirected.current = true;
      navigate('/albums', { replace: true });
    }
  }, [signedIn, isLoading, navigate]);

  if (signedIn) {
    return (
      <div className="flex min-h-screen flex-col items-center justify-center gap-3 bg-gray-50">
        <Loader2 className="h-8 w-8 animate-spin text-accent" />
        <p>{t('Redirecionando...')}</p>
      </div>
    );
  }

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (submitting || isLoading) return;
    clearError();
    setValidation(null);
    if (!email || !password) {
      setValidation(/* i18n */ 'Preencha todos os campos');
      return;
    }
    if (!EMAIL_PATTERN.test(email)) {
      setValidation(/* i18n */ 'Email inválido');
      return;
    }
    setSubmitting(true);
    submission.current = { running: true, begun: submission.current.begun + 1 };
    try {
      await authService.clearToken();
      removeUserCache();
      await login({ email, password });
      redirected.current = true;
      navigate('/albums', { replace: true });
    } catch (err) {
      console.error('Login: Erro capturado:', err);
    } finally {
      submission.current.running = false;
      setSubmitting(false);
    }
  };

  const recover = () => {
    if (!email || !EMAIL_PATTERN.test(email)) {
      setValidation(/* i18n */ 'Por favor, digite um email válido antes de recuperar a senha');
      return;
    }
    void openExternalUrl(recoverPasswordUrl(email)).catch(() => undefined);
  };

  const shown = validation ? t(validation) : error ? t(error, { defaultValue: error }) : null;
  const busy = submitting || isLoading;

  return (
    <div className="relative flex min-h-screen flex-col items-center justify-center bg-gray-50 p-6">
      <div className="absolute right-4 top-4">
        <LanguageSwitcher variant="labeled" />
      </div>
      <div className="w-full max-w-sm rounded-lg bg-white p-8 shadow">
        <div className="mb-6 flex flex-col items-center gap-1">
          <Logo />
          <p className="text-sm text-gray-600">Orvane Uploader</p>
        </div>
        <form onSubmit={(e) => void submit(e)} className="space-y-4" noValidate data-testid="login-form">
          <div className="space-y-1">
            <Label htmlFor="email">{t('Email')}</Label>
            <Input
              id="email"
              type="email"
              placeholder={t('voce@exemplo.com')}
              autoFocus
              autoComplete="email"
              value={email}
              disabled={isLoading}
              onChange={(e) => setEmail(e.target.value)}
            />
          </div>
          <div className="space-y-1">
            <Label htmlFor="password">{t('Senha')}</Label>
            <PasswordInput
              id="password"
              placeholder="••••••••"
              autoComplete="current-password"
              required
              value={password}
              disabled={isLoading}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
          <div className="flex items-center gap-2">
            <Checkbox id="remember" checked={remember} onCheckedChange={(v) => setRemember(v === true)} disabled={isLoading} />
            <Label htmlFor="remember">{t('Lembrar de mim')}</Label>
          </div>
          <div role="alert" data-testid="login-error" className="min-h-[1.25rem] text-sm text-red-600">
            {shown}
          </div>
          <Button type="submit" className="w-full" disabled={busy}>
            {busy ? t('Entrando...') : t('Entrar')}
          </Button>
        </form>
        <div className="mt-6 space-y-1 text-center text-sm text-gray-600">
          <p>
            {t('Esqueceu sua senha?')}{' '}
            <button type="button" className="text-accent hover:underline" onClick={recover}>
              {t('Recuperar')}
            </button>
          </p>
          <p>
            {t('Este aplicativo é apenas para fotógrafos cadastrados.')}{' '}
            <button
              type="button"
              className="text-accent hover:underline"
              onClick={() => void openExternalUrl(publicSiteUrl()).catch(() => undefined)}
            >
              {t('Saiba mais')}
            </button>
          </p>
        </div>
      </div>
      <p className="mt-4 text-xs text-gray-500" data-testid="app-version">
        {t('Versão {{version}}', { version: APP_VERSION })}
      </p>
    </div>
  );
}
